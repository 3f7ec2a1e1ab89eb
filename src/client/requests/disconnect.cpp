// The disconnect request: whatever connection there is ends (a watcher was
// already ended before the lock was taken), and the request returns once the
// tunnel's daemon has ended: a status asked right after must not find it.
#include "client/requests/requests.h"
#include "client/session/trelvpn.h"
#include "utils/console.h"
#include "utils/log.h"

namespace {

// OpenVPN tells the server it goes, which takes it about 2 to 4 s.
constexpr double DAEMON_END_LIMIT = 6.0;

}  // namespace

int disconnectRequest(trelVPN& s) {
    s.openvpn("disconnect");
    s.tunnel.waitEnded(DAEMON_END_LIMIT);
    if (s.tunnel.daemonRuns()) {
        const std::string text = "The OpenVPN process of the tunnel has not ended within " +
                                 std::to_string(int(DAEMON_END_LIMIT)) + " s; it was told to end.";
        print("\n" + text);
        LOG_WARNING("%s", text);
    }
    return 0;
}
