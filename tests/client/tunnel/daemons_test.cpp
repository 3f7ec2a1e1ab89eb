#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "client/tunnel/daemons.h"
#include "support/child.h"
#include "utils/processes.h"

namespace {

// Facts of a process as the daemon scan reads them; each case changes one.
TEST(DaemonsTest, OnlyRootsOpenVPNOnAProfileOfAStateDirectoryIsADaemonOfTheTunnel) {
    const std::string profile = "/var/lib/vorlan-sase/alice/vc.example.ovpn";
    const ProcessFacts daemon{41, 0, 0, "/usr/sbin/openvpn", {"openvpn", "--daemon", "trelvpn", "--config", profile}};
    struct Case {
        const char* what;
        ProcessFacts facts;
        std::string expected;
    };
    auto with = [&](auto change) {
        ProcessFacts f = daemon;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"the client's daemon", daemon, profile},
        {"its program replaced by an upgrade",
         with([](ProcessFacts& f) { f.executable = "/usr/sbin/openvpn (deleted)"; }), profile},
        {"another user's process", with([](ProcessFacts& f) { f.realUid = f.effectiveUid = 1000; }), ""},
        {"a user's set-uid program", with([](ProcessFacts& f) { f.realUid = 1000; }), ""},
        {"another program named openvpn", with([](ProcessFacts& f) { f.executable = "/home/alice/openvpn"; }), ""},
        {"an unreadable program", with([](ProcessFacts& f) { f.executable = ""; }), ""},
        {"another daemon name", with([](ProcessFacts& f) { f.arguments[2] = "other"; }), ""},
        {"an empty profile before the profile",
         with([](ProcessFacts& f) { f.arguments.insert(f.arguments.begin() + 1, {"--config", ""}); }), ""},
        {"no profile", with([](ProcessFacts& f) { f.arguments.resize(3); }), ""},
        {"two profiles", with([&](ProcessFacts& f) { f.arguments.insert(f.arguments.end(), {"--config", profile}); }), ""},
        {"a profile outside the state directories",
         with([](ProcessFacts& f) { f.arguments[4] = "/home/alice/vc.example.ovpn"; }), ""},
        {"a profile right in the state root",
         with([](ProcessFacts& f) { f.arguments[4] = "/var/lib/vorlan-sase/vc.example.ovpn"; }), ""},
        {"a profile deeper down",
         with([](ProcessFacts& f) { f.arguments[4] = "/var/lib/vorlan-sase/alice/x/vc.example.ovpn"; }), ""},
        {"a profile that climbs out",
         with([](ProcessFacts& f) { f.arguments[4] = "/var/lib/vorlan-sase/../vc.example.ovpn"; }), ""},
        {"a line feed in the profile's name",
         with([](ProcessFacts& f) { f.arguments[4] = "/var/lib/vorlan-sase/alice/vc\nStatistics.ovpn"; }), ""},
        {"not a profile", with([](ProcessFacts& f) { f.arguments[4] = "/var/lib/vorlan-sase/alice/auth"; }), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tunnelDaemonProfile(c.facts), c.expected) << c.what;
}

// The trelvpn device exists once per network namespace: so does the tunnel.
TEST(DaemonsTest, OnlyAProcessOfTheCallersNetworkNamespaceIsInIt) {
    EXPECT_TRUE(inOwnNetworkNamespace(::getpid()));
    EXPECT_FALSE(inOwnNetworkNamespace(0));
    EXPECT_FALSE(inOwnNetworkNamespace(-1));
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    testsupport::Child other([&] {
        char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0) _exit(1);
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(inOwnNetworkNamespace(other.pid()));
    EXPECT_EQ(write(done[1], &c, 1), 1);
    EXPECT_TRUE(other.finish().exited);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
