// The connect request: the device chosen and checked, the tunnel started on
// the gateway's path, else a path punched through NAT.
#include "client/requests/requests.h"
#include "client/session/trelvpn.h"
#include "client/store/paths.h"
#include "client/tunnel/profile.h"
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

// The direct path failed: NAT traversal, where the device's protocol allows it.
void punchThrough(trelVPN& s) {
    const std::string protocol = s.device.parameters().at("Protocol").get<std::string>();
    const std::string server = std::string("VPN ") +
                               (s.config.connectTo().value("conType", "") == "VPN" ? "In" : "User") +
                               " protocol on " + s.config.connectToStr();
    if (!isUdpProtocol(protocol)) {
        print("\nCannot attempt Vorlan SASE Client negotiations via TCP protocol.\n" + server +
              " needs to be set to UDP! Exiting ...");
    } else if (isIpv6Protocol(protocol)) {
        // The punched path is IPv4 (candidates and STUN alike): OpenVPN on udp6 could not use it.
        print("\nCannot attempt Vorlan SASE Client negotiations via IPv6: NAT traversal needs IPv4.\n" + server +
              " needs to be set to UDP or UDP4! Exiting ...");
    } else {
        s.traversal.tryTrelVPN(s.args.delay, s.tunnelEvents());
    }
}

}  // namespace

int connectRequest(trelVPN& s) {
    LOG_DEBUG("Method invoked => %s", json{{"request", "connect"}});
    if (truthy(s.gateway.login(), "local")) return connectLocally();
    if (pathExists(LOCAL_MARKER)) safeRemove(LOCAL_MARKER);
    chooseDevice(s);
    s.tunnel.writeProfile(s.device.parameters(), s.config.connectToStr(), s.network.activeNetworkMAC);
    if (!s.args.skip && s.openvpn("connect", true)) {
        print("\nConnected to " + s.config.connectToStr() + ".");
        return 0;
    }
    s.openvpn("disconnect");
    punchThrough(s);
    // Ending without a tunnel is a failure of the connect request, not the user's choice.
    if (!s.tunnel.up()) throw EndOfRun{1};
    return 0;
}
