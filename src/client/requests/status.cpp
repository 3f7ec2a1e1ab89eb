// The status request: the tunnel as it is now, for people or as one JSON
// object. Stray daemons of a tunnel that is not up end, unless a watcher is
// bringing them up.
#include "client/requests/requests.h"
#include "client/session/trelvpn.h"
#include "utils/console.h"
#include "utils/lockfile.h"

int statusRequest(trelVPN& s) {
    if (!s.args.json) {
        s.openvpn("status");
        return 0;
    }
    const StatusFacts facts = s.statusFacts();
    print(dumpJSON(statusJson(facts)));
    if (nothingUp(facts)) s.openvpn("disconnect");
    return 0;
}
