/*
 * Feeds pieces of OpenVPN log to pushedDnsOf and compares the servers and domains it finds with
 * lists kept beside each case, first from a table in the code, then from a JSON table on disk.
 * pushLine puts the options of both tables into the log line of a push reply. The last test stands
 * apart: it renders a profile and looks for the script's lines as one block of text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "client/tunnel/profile.h"
#include "client/tunnel/resolver.h"
#include "support/tunnel_parameters.h"

namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;

// Takes the options already joined by commas, without a leading one. Being a std::string, the text
// may hold a NUL, which one case below needs.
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
         {"fd00::53", "10.0.0.2"}, {"corp.test"}},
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
        // inet_pton stops at a NUL: the text after it would pass for part of an address.
        {"a NUL inside a value",
         pushLine("dhcp-option DNS 10.0.0.1\0$(reboot),dhcp-option DNS 10.0.0.2,dhcp-option DOMAIN corp.test\0;x"s),
         {"10.0.0.2"}, {}},
    };
    for (const auto& c : cases) {
        const PushedDns pushed = pushedDnsOf(c.log);
        EXPECT_EQ(pushed.servers, c.servers) << c.name;
        EXPECT_EQ(pushed.domains, c.domains) << c.name;
        EXPECT_EQ(pushed.any(), !c.servers.empty() || !c.domains.empty()) << c.name;
    }
}

// The cases the up/down script's own test runs too (tests/e2e/test_dns.py):
// what the client reads as pushed is exactly what the script applies.
TEST(ResolverTest, TheClientReadsWhatTheUpDownScriptApplies) {
    std::ifstream file(VORLAN_TEST_SUPPORT "/pushed_dns_cases.json");
    // Stops here, because parse would throw on a stream that did not open.
    ASSERT_TRUE(file) << "the shared table of pushed DNS options is missing";
    const auto cases = nlohmann::json::parse(file);
    // An empty or shortened table would otherwise pass with little or nothing compared.
    ASSERT_GE(cases.size(), 8u);
    for (const auto& c : cases) {
        std::string options;
        for (const auto& option : c["options"]) options += (options.empty() ? "" : ",") + option.get<std::string>();
        const PushedDns pushed = pushedDnsOf(pushLine(options));
        const std::string name = c["name"];
        EXPECT_EQ(pushed.servers, c["servers"].get<Strings>()) << name;
        EXPECT_EQ(pushed.domains, c["domains"].get<Strings>()) << name;
    }
}

// One search for the whole block proves that the lines follow each other in this order, and the
// newlines at its ends that no line is longer.
TEST(ResolverTest, TheUpAndDownScriptStandsInBothProfileLines) {
    ProfileFacts facts = testsupport::profileFacts();
    facts.dnsScript = "/opt/vs/update-dns";
    EXPECT_NE(renderProfile(testsupport::goodTunnelParameters(), facts)
                  .find("\nscript-security 2\nup /opt/vs/update-dns\ndown /opt/vs/update-dns\npush-peer-info\n"),
              std::string::npos);
}

}  // namespace
