#include <gtest/gtest.h>

#include "client/tunnel/profile.h"
#include "client/tunnel/resolver.h"
#include "support/tunnel_parameters.h"

namespace {

using Strings = std::vector<std::string>;

std::string pushLine(const std::string& options) {
    return "2026-12-15 21:00:00 PUSH: Received control message: 'PUSH_REPLY," + options + "'\n";
}

// OpenVPN's log as the device wrote into it: only well-formed DNS options count.
TEST(ResolverTest, PushedDnsSettingsAreReadFromTheControlMessage) {
    struct Case {
        const char* name;
        std::string log;
        Strings servers, domains;
    };
    const Case cases[] = {
        {"none pushed", pushLine("route-gateway 10.213.8.1,topology subnet,ping 10,ifconfig 10.213.8.2 255.255.255.0"),
         {}, {}},
        {"server and domain",
         pushLine("route-gateway 10.213.8.1,dhcp-option DNS 10.213.8.1,dhcp-option DOMAIN corp.test,peer-id 0"),
         {"10.213.8.1"}, {"corp.test"}},
        {"IPv6 server, search domain, trailing dot",
         pushLine("dhcp-option DNS6 fd00::53,dhcp-option DOMAIN-SEARCH corp.test.,dhcp-option DNS 10.0.0.2"),
         {"fd00::53", "10.0.0.2"}, {"corp.test."}},
        {"other dhcp options", pushLine("dhcp-option WINS 10.0.0.9,dhcp-option NTP 10.0.0.1"), {}, {}},
        {"hostile values",
         pushLine("dhcp-option DNS 10.0.0.1;reboot,dhcp-option DNS 300.1.1.1,dhcp-option DOMAIN $(id).corp,"
                  "dhcp-option DOMAIN -x.corp,dhcp-option DOMAIN a..b,dhcp-option DOMAIN corp.test extra,"
                  "dhcp-option DNS,dhcp-option DOMAIN " + std::string(64, 'a') + ".test"),
         {}, {}},
        {"two messages", pushLine("dhcp-option DNS 10.0.0.1") + "other line\n" + pushLine("dhcp-option DOMAIN b.test"),
         {"10.0.0.1"}, {"b.test"}},
        {"not a control message", "dhcp-option DNS 10.0.0.1\nPUSH: Received control message: 'dhcp-option DNS 10.0.0.2\n",
         {}, {}},
    };
    for (const auto& c : cases) {
        const PushedDns pushed = pushedDnsOf(c.log);
        EXPECT_EQ(pushed.servers, c.servers) << c.name;
        EXPECT_EQ(pushed.domains, c.domains) << c.name;
        EXPECT_EQ(pushed.any(), !c.servers.empty() || !c.domains.empty()) << c.name;
    }
}

TEST(ResolverTest, TheUpAndDownScriptStandsInBothProfileLines) {
    ProfileFacts facts = testsupport::profileFacts();
    EXPECT_NE(renderProfile(testsupport::goodTunnelParameters(), facts)
                  .find("\nup /etc/openvpn/update-resolv-conf\ndown /etc/openvpn/update-resolv-conf\n"),
              std::string::npos);
    facts.dnsScript = "/usr/lib/vorlan-sase/update-dns";
    EXPECT_NE(renderProfile(testsupport::goodTunnelParameters(), facts)
                  .find("\nscript-security 2\nup /usr/lib/vorlan-sase/update-dns\ndown /usr/lib/vorlan-sase/update-dns\n"
                        "push-peer-info\n"),
              std::string::npos);
}

}  // namespace
