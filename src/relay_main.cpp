// The relay forwarder: started by the client (relay/forwarderlink) with its
// control socket on descriptor 3 and its log on 4 (also standard output and
// error); it runs in a session of its own and ends with the tunnel.
#include <csignal>
#include <unistd.h>

#include "client/traversal/forwarder.h"
#include "utils/coredumps.h"

namespace {
constexpr int CONTROL_FD = 3;
constexpr int FIRST_UNUSED_FD = 5;
}  // namespace

int main() {
    // Its memory holds the relay password: never in a core file.
    disableCoreDumps();
    close_range(FIRST_UNUSED_FD, ~0U, 0);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    return runRelayForwarder(CONTROL_FD);
}
