/*
 * Checks the network probes against interfaces, addresses and routes that the tests set up
 * themselves. The fixture makes a network namespace for each test, fills it through the ip
 * command, and lets a child process join it and report the probe's answer as text. The order
 * matters: the namespace comes first, then links, then addresses, then the routes that use them.
 * The routing table's parser needs no namespace, as its test builds the table's text itself.
 */
#include "utils/netprobe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <sstream>

#include "support/child.h"
#include "support/files.h"
#include "utils/shell.h"

using namespace testsupport;

namespace {

// The probes run in a network namespace of the test's own making, so its
// routes, links and addresses are known exactly. Each case sets it up with
// "ip -n NS" commands (blank-separated arguments, never through a shell).
class NetworkProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns = "vsase-u-" + std::to_string(getpid());
        ASSERT_EQ(shellCmdOutput(std::vector<std::string>{"ip", "netns", "add", ns}), "");
    }
    // The result is not checked, so a namespace that could not be deleted shows only when SetUp
    // tries to add the same name again.
    void TearDown() override { shellCmdOutput(std::vector<std::string>{"ip", "netns", "del", ns}); }

    // Runs "ip -n NS" + words; returns its result text ("" on success).
    std::string ip(const std::string& words) {
        std::vector<std::string> argv = {"ip", "-n", ns};
        std::istringstream in(words);
        for (std::string w; in >> w;) argv.push_back(w);
        return shellCmdOutput(argv);
    }

    // A veth pair with both ends inside: dummy links need a kernel module
    // that containers often lack.
    void link(const std::string& name, const std::string& mac) {
        // The counter goes up here and is read again below: the first link gets p1, the second p2.
        // It is not reset between cases, so a later d0 is paired with p3; the name only has to be
        // unused in its namespace.
        ASSERT_EQ(ip("link add " + name + " type veth peer name p" + std::to_string(++peers)), "");
        ASSERT_EQ(ip("link set " + name + " address " + mac), "");
        ASSERT_EQ(ip("link set " + name + " up"), "");
        ASSERT_EQ(ip("link set p" + std::to_string(peers) + " up"), "");
    }

    // The probe's answer inside the namespace, run in workDir.
    std::string probeInNamespace(const std::string& workDir = "/") {
        // setns moves the calling process, so a child does it and the test itself stays in its own
        // namespace.
        ChildOutcome r = runInChild([&] {
            int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
            // Status 91 marks a failed setup step, which the status check below tells apart from a
            // wrong answer.
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0 || chdir(workDir.c_str()) != 0) _exit(91);
            auto [mac, addr] = getActiveNetworkMACIP();
            tellParent(mac + "|" + addr);
        });
        EXPECT_EQ(r.status, 0);
        return r.out;
    }

    std::string ns;
    int peers = 0;
};

struct ProbeCase {
    const char* what;
    std::vector<std::string> setup;  // after the links d0 and d2 exist
    std::string expected;
};

TEST_F(NetworkProbeTest, DefaultRouteInterfaceGivesItsMacAndFirstIpv4Address) {
    const ProbeCase cases[] = {
        {"several addresses: the first",
         {"addr add 10.213.7.2/24 dev d0", "addr add 10.213.9.5/24 dev d0",
          "route add default via 10.213.7.1 dev d0"},
         "02:1a:2b:3c:4d:5e|10.213.7.2\n"},
        {"no default route", {"addr add 10.213.7.2/24 dev d0"}, "|\n"},
        {"no IPv4 address on the interface", {"addr add fd00:7::2/64 dev d0 nodad", "route add default dev d0"},
         "|\n"},
        {"several default routes: the first listed (lowest metric)",
         {"addr add 10.213.7.2/24 dev d0", "addr add 10.213.8.2/24 dev d2",
          "route add default via 10.213.7.1 dev d0 metric 200", "route add default via 10.213.8.1 dev d2 metric 100"},
         "02:1a:2b:3c:4d:60|10.213.8.2\n"},
        {"several default routes of one metric: the first added",
         {"addr add 10.213.7.2/24 dev d0", "addr add 10.213.8.2/24 dev d2",
          "route add default via 10.213.8.1 dev d2", "route append default via 10.213.7.1 dev d0"},
         "02:1a:2b:3c:4d:60|10.213.8.2\n"},
        {"a default route without a gateway",
         {"addr add 10.213.7.2/24 dev d0", "route add default dev d0"}, "02:1a:2b:3c:4d:5e|10.213.7.2\n"},
        {"an unreachable default route", {"addr add 10.213.7.2/24 dev d0", "route add unreachable default"},
         "|\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp has already run once for this test, so each round first deletes that namespace;
        // adding the same name again would fail.
        TearDown();
        SetUp();
        link("d0", "02:1a:2b:3c:4d:5e");
        link("d2", "02:1a:2b:3c:4d:60");
        for (const auto& cmd : c.setup) ASSERT_EQ(ip(cmd), "") << cmd;
        EXPECT_EQ(probeInNamespace(), c.expected);
    }
}

TEST_F(NetworkProbeTest, InterfaceWithoutMacGivesTheEmptyPair) {
    // A tun device carries IP packets without a link layer and so has no MAC. It gets addresses
    // and a default route, so that only the missing MAC can explain the empty pair.
    ASSERT_EQ(ip("tuntap add dev t0 mode tun"), "");
    ASSERT_EQ(ip("link set t0 up"), "");
    ASSERT_EQ(ip("addr add 10.213.7.2/24 dev t0"), "");
    ASSERT_EQ(ip("addr add 10.213.7.3/24 dev t0"), "");
    ASSERT_EQ(ip("route add default via 10.213.7.1 dev t0 onlink"), "");
    EXPECT_EQ(probeInNamespace(), "|\n");
}

// Interface names may hold ";", "$" and "{": the name is data, never a command.
TEST_F(NetworkProbeTest, InterfaceNameIsNeverRunAsACommand) {
    TempDir work;
    // A shell would end a command at the ";" and expand ${IFS} to a blank, running "touch x". The
    // name avoids a real blank because the kernel refuses one, and its 14 characters fit the limit
    // of 15.
    const std::string name = "d;touch${IFS}x";
    link(name, "02:1a:2b:3c:4d:5f");
    ASSERT_EQ(ip("addr add 10.213.7.2/24 dev " + name), "");
    ASSERT_EQ(ip("route add default via 10.213.7.1 dev " + name), "");
    EXPECT_EQ(probeInNamespace(work.path()), "02:1a:2b:3c:4d:5f|10.213.7.2\n");
    EXPECT_FALSE(std::filesystem::exists(work / "x"));
}

TEST_F(NetworkProbeTest, TunnelDeviceCountsWithAnIpv4OrIpv6Address) {
    auto probe = [this] {
        // Each call starts a new child, which sees the device as it is at that moment. A child
        // that cannot enter the namespace reports nothing, and the caller's comparison fails.
        ChildOutcome r = runInChild([&] {
            int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(91);
            tellParent(interfaceHasAddress("trelvpn") ? "active" : "inactive");
        });
        return r.out;
    };
    EXPECT_EQ(probe(), "inactive\n");  // no such device
    ASSERT_EQ(ip("tuntap add dev trelvpn mode tun"), "");
    ASSERT_EQ(ip("link set trelvpn up"), "");
    EXPECT_EQ(probe(), "inactive\n");  // no address (a link-local IPv6 needs a carrier)
    // nodad skips duplicate address detection, which would leave the address tentative at first.
    ASSERT_EQ(ip("-6 addr add fd00:77::2/64 dev trelvpn nodad"), "");
    EXPECT_EQ(probe(), "active\n");
    ASSERT_EQ(ip("-6 addr flush dev trelvpn"), "");
    ASSERT_EQ(ip("addr add 10.213.9.2/24 dev trelvpn"), "");
    EXPECT_EQ(probe(), "active\n");
    // Another device with the name as a prefix is not the tunnel.
    ASSERT_EQ(ip("link set trelvpn name trelvpn0"), "");
    EXPECT_EQ(probe(), "inactive\n");
}

// The routing table's text as the kernel lists it; each case differs in its routes.
TEST(DefaultRouteIn, TheFirstRouteThatCarriesTraffic) {
    const std::string heading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // A destination and mask of zero make a default route; the cases with the mask 00FFFFFF
    // describe a single network instead.
    auto route = [](const char* iface, const char* gateway, const char* flags, int metric, const char* dest = "00000000",
                    const char* mask = "00000000") {
        return std::string(iface) + "\t" + dest + "\t" + gateway + "\t" + flags + "\t0\t0\t" + std::to_string(metric) +
               "\t" + mask + "\t0\t0\t0\n";
    };
    // The table holds addresses as hex numbers in the machine's byte order. On a little-endian
    // machine 0147E70A reads from its last byte: 0A, E7, 47, 01, so 10.231.71.1. In the flags,
    // 0001 means up, 0002 through a gateway and 0200 rejecting, so 0003 can carry traffic and 0201
    // cannot.
    const std::string real = route("eth0", "0147E70A", "0003", 100);  // via 10.231.71.1
    const DefaultRoute eth0{"eth0", "10.231.71.1"};
    const struct {
        const char* what;
        std::string table;
        DefaultRoute expected;
    } cases[] = {
        {"one route", real, eth0},
        {"an unreachable default first", route("*", "00000000", "0201", 1) + real, eth0},
        {"a blackhole default first", route("lo", "00000000", "0201", 1) + real, eth0},
        {"a route that is down first", route("eth1", "0101A8C0", "0002", 1) + real, eth0},
        {"a route on the link", route("wg0", "00000000", "0001", 5), {"wg0", ""}},
        {"another destination first", route("eth1", "0101A8C0", "0003", 0, "0000A8C0", "00FFFFFF") + real, eth0},
        {"a lower metric listed first wins", route("eth1", "0101A8C0", "0003", 10) + real, {"eth1", "192.168.1.1"}},
        {"no default route", route("eth1", "00000000", "0001", 0, "0000A8C0", "00FFFFFF"), {}},
        {"only rejecting routes", route("*", "00000000", "0201", 1), {}},
        {"a line cut short, then the route", "eth9\t00000000\n" + real, eth0},
        {"nothing at all", "", {}},
    };
    for (const auto& c : cases) {
        const DefaultRoute found = defaultRouteIn(heading + c.table);
        EXPECT_EQ(found, c.expected) << c.what << ": " << found.interface << " via " << found.gateway;
    }
    // Without a heading the only route stands on the heading's line and is skipped, so nothing is
    // found.
    EXPECT_EQ(defaultRouteIn(real), DefaultRoute{}) << "the first line holds the headings";
}

}  // namespace
