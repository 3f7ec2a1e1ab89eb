#include <gtest/gtest.h>

#include "client/tunnel/daemons.h"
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

}  // namespace
