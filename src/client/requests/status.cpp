// The status request: the tunnel as it is now, for people or as one JSON
// object. Stray daemons of a tunnel that is not up end, unless a watcher is
// bringing them up: the session's status event does both.
#include "client/requests/requests.h"
#include "client/session/trelvpn.h"

int statusRequest(trelVPN& s) {
    s.openvpn("status");
    return 0;
}
