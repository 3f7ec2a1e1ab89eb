#include "client/session/bringup.h"

#include <string>

#include "client/session/trelvpn.h"
#include "client/tunnel/profile.h"
#include "utils/console.h"

namespace {

// The direct path failed or was not tried: NAT traversal, where the device's protocol allows it.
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
        s.traversal.tryTrelVPN(s.args.delay, s.tunnelEvents(), s.args.relay);
    }
}

}  // namespace

BroughtUp bringUpTunnel(trelVPN& s, bool direct) {
    s.tunnel.writeProfile(s.device.parameters(), s.config.connectToStr(), s.network.activeNetworkMAC, s.args.watch);
    if (direct && s.openvpn("connect", true)) return BroughtUp::Direct;
    s.openvpn("disconnect");
    punchThrough(s);
    return s.tunnel.up() ? BroughtUp::Punched : BroughtUp::Not;
}
