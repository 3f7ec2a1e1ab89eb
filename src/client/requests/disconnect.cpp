// The disconnect request: whatever connection there is ends (a watcher was
// already ended before the lock was taken).
#include "client/requests/requests.h"
#include "client/session/trelvpn.h"

int disconnectRequest(trelVPN& s) {
    s.openvpn("disconnect");
    return 0;
}
