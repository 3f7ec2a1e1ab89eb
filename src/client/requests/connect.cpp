// The connect request: the device chosen and checked, the tunnel started on
// the gateway's path, else a path punched through NAT.
#include "client/requests/requests.h"
#include "client/session/bringup.h"
#include "client/session/trelvpn.h"
#include "client/store/paths.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/prompt.h"
#include "utils/safefile.h"

namespace {

// A session on the company network needs no tunnel: it is only marked, so
// that a status and a disconnect know of it.
int connectLocally() {
    print("\nLocally connected to the company network.");
    if (!pathExists(LOCAL_MARKER)) safeTouch(LOCAL_MARKER, 0644);
    return 0;
}

void chooseDevice(trelVPN& s) {
    for (;;) {
        s.device.connectToSelection();
        if (s.device.validateSelection()) return;
        if (!askYesNo("\nDo you want to select a different Vorlan Core? (Y*/N): ", true)) throw EndOfRun{0};
        s.device.forgetTarget();
    }
}

}  // namespace

int connectRequest(trelVPN& s) {
    LOG_DEBUG("Method invoked => %s", json{{"request", "connect"}});
    if (truthy(s.gateway.login(), "local")) return connectLocally();
    if (pathExists(LOCAL_MARKER)) safeRemove(LOCAL_MARKER);
    chooseDevice(s);
    const BroughtUp brought = bringUpTunnel(s, !s.args.skip && !s.args.relay);
    if (brought == BroughtUp::Direct) print("\nConnected to " + s.config.connectToStr() + ".");
    // Ending without a tunnel is a failure of the connect request, not the user's choice.
    if (brought == BroughtUp::Not) throw EndOfRun{1};
    return 0;
}
