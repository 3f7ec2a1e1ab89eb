// The status as people and scripts read it, from its facts alone: which
// lines appear in which state, and the JSON object's shape (every key
// always there, in one order; a fact that is not known null).
#include <gtest/gtest.h>

#include "client/session/statusreport.h"

namespace {

// Compared as a whole list, so a key that is added, dropped or moved fails each row of the table.
// The order is not alphabetical: the json type has to keep the order of insertion.
const std::vector<std::string> KEYS = {"connected", "mode",    "state",     "device",    "environment",
                                       "path",      "remote",  "tunnelAddress", "upSince", "profile",
                                       "daemonPid", "since",   "tunnel",    "statistics", "watch"};

// The times are chosen to go with the fixed now in facts(): up since 130 seconds before it,
// statistics taken 30 seconds before it.
TunnelState runningTunnel() {
    TunnelState s;
    s.daemonPid = 4242;
    s.profile = "/var/lib/vorlan-sase/alice/core.ovpn";
    s.path = TunnelPath{true, "198.51.100.7", 1194, 50000};
    s.since = 1'700'000'000;
    s.addresses = {"10.8.0.6/24"};
    s.statistics = TunnelStatistics{1000, 2000, 1'700'000'100};
    return s;
}

// Builds the facts for one combination of the three switches. With local set, active adds no
// tunnel state, so a row with both tests that the company network is reported and the device is
// not.
StatusFacts facts(bool local, bool active, bool watcher) {
    StatusFacts f;
    f.local = local;
    f.active = active;
    f.connectToStr = "SN1 (Core One)";
    f.connectTo = {{"SerialNum", "SN1"}, {"VCName", "Core One"}, {"conType", "VPNUser"}, {"VC_id", "vc1"}};
    f.environment = "QA";
    if (active && !local) {
        f.state = runningTunnel();
        f.daemonProfile = "/var/lib/vorlan-sase/alice/core.ovpn";
        // Ends without a line break; the rows expect one after it, so the report has to add it.
        f.statusFileReport = "Vorlan SASE Client STATISTICS\n\tTUN/TAP read bytes,5";
    }
    if (watcher) {
        f.watcher = WatchState{};
        f.watcher->pid = 77;
        // A watcher without an active device is one that is repairing. Tests that need another
        // combination change the state afterwards.
        f.watcher->state = active ? "up" : "repairing";
        f.watcher->repairs = 2;
    }
    // A fixed clock keeps the ages in the text the same on every run.
    f.now = 1'700'000'130;
    return f;
}

// One combination of switches with the text, the mode and the state it must give. The lines are
// fragments to find in the text, not the complete output.
struct Row {
    const char* name;
    bool local, active, watcher;
    const char* mode;
    std::vector<std::string> lines;  // in this order
    bool nothingUp;
    const char* state;
};

// GoogleTest finds this by the type's namespace and shows the row's name in messages instead of
// dumping the bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class StatusReportTest : public testing::TestWithParam<Row> {};

TEST_P(StatusReportTest, TextAndJsonAgreeOnTheState) {
    const Row& r = GetParam();
    const StatusFacts f = facts(r.local, r.active, r.watcher);
    const std::string text = statusText(f);
    ASSERT_EQ(text.rfind("\nVorlan SASE Client STATUS\n", 0), 0u) << text;
    size_t from = 0;
    for (const auto& line : r.lines) {
        // Each search starts where the last match ended, so a fragment that is present but too
        // early counts as missing. That is what checks the order.
        const size_t at = text.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << text;
        from = at + line.size();
    }
    EXPECT_EQ(nothingUp(f), r.nothingUp);

    const json j = statusJson(f);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, KEYS);
    EXPECT_EQ(j["mode"], r.mode);
    EXPECT_EQ(j["state"], r.state);
    EXPECT_EQ(j["connected"], r.local || r.active);
    EXPECT_EQ(j["environment"], "QA");
    EXPECT_EQ(j["watch"].is_null(), !r.watcher);
    // The ten keys below are null together or set together. The other five of the list are checked
    // one by one above.
    const bool tunnel = r.active && !r.local;
    for (const char* key : {"device", "path", "remote", "tunnelAddress", "upSince", "profile", "daemonPid", "since",
                            "tunnel", "statistics"})
        EXPECT_EQ(j[key].is_null(), !tunnel) << key;
}

// Only the first row has nothing up. A repair in progress has no tunnel and is not connected, yet
// it does not count as nothing up, because its watcher is still at work.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusReportTest,
    testing::Values(
        Row{"Nothing", false, false, false, "none", {"\tNot connected\n"}, true, "down"},
        Row{"CompanyNetwork", true, false, false, "company-network", {"\tLocally connected to the company network\n"},
            false, "up"},
        Row{"CompanyNetworkWinsOverADevice", true, true, false, "company-network",
            {"\tLocally connected to the company network\n"}, false, "up"},
        Row{"Tunnel", false, true, false, "tunnel",
            {"\tConnected to SN1 (Core One)\n", "\tUsing config /var/lib/vorlan-sase/alice/core.ovpn\n\n",
             "Vorlan SASE Client STATISTICS\n\tTUN/TAP read bytes,5\n", "(30 s ago)\n",
             "\tPath: punched, remote 198.51.100.7:1194\n\tTunnel address: 10.8.0.6\n"
             "\tUp for 2 min 10 s, since "},
            false, "up"},
        Row{"TunnelWatched", false, true, true, "tunnel",
            {"\tConnected to SN1 (Core One)\n", "(30 s ago)", "\tPath: punched", "\tWatched by process 77"}, false,
            "up"},
        Row{"BeingRepaired", false, false, true, "none",
            {"\tBeing repaired: the tunnel to SN1 (Core One) is not up yet\n", "\tWatched by process 77"}, false,
            "repairing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusJson, NamesTheTunnelsFacts) {
    const json j = statusJson(facts(false, true, false));
    // The whole object is compared, so the VC_id that facts() also supplies must not appear in it.
    EXPECT_EQ(j["device"], (json{{"serial", "SN1"}, {"name", "Core One"}, {"conType", "VPNUser"}}));
    EXPECT_EQ(j["path"], "punched");
    EXPECT_EQ(j["remote"], (json{{"address", "198.51.100.7"}, {"port", 1194}, {"localPort", 50000}}));
    EXPECT_EQ(j["tunnelAddress"], "10.8.0.6");
    EXPECT_EQ(j["upSince"], j["since"]);
    EXPECT_EQ(j["state"], "up");
    EXPECT_EQ(j["daemonPid"], 4242);
    EXPECT_EQ(j["tunnel"], (json{{"interface", "trelvpn"}, {"addresses", {"10.8.0.6/24"}}}));
    EXPECT_EQ(j["statistics"]["bytesIn"], 1000);
    EXPECT_EQ(j["statistics"]["ageSeconds"], 30);
}

// A connect that runs holds the tunnel's files: only that it runs is shown.
TEST(StatusReport, AConnectThatRunsIsConnectingAndNothingUpToEnd) {
    StatusFacts f;
    // No device or tunnel state is set beside it, and the text is compared in full, so any further
    // line would fail.
    f.connecting = 4711;
    EXPECT_EQ(statusText(f), "\nVorlan SASE Client STATUS\n\tConnecting: process 4711 is bringing the tunnel up\n");
    const json j = statusJson(f);
    EXPECT_EQ(j["state"], "connecting");
    EXPECT_EQ(j["connected"], false);
    EXPECT_FALSE(nothingUp(f)) << "a status would end the connect's daemon";
}

TEST(StatusReport, TheRepairOfATunnelStillUpIsRepairing) {
    StatusFacts f = facts(false, true, true);
    // facts() gives an active device a watcher that says "up". Overriding it leaves the tunnel
    // state in place, which shows that the watcher's repair takes precedence over a tunnel that is
    // there.
    f.watcher->state = "repairing";
    EXPECT_EQ(connectionState(f), "repairing");
}

// The tunnel itself stays known; only three of its facts are taken away. The text must then say so
// in words, while the JSON has null. Path and remote both come from the route, so clearing it
// empties two keys.
TEST(StatusReport, UnknownPathAddressAndAgeAreSaid) {
    StatusFacts f = facts(false, true, false);
    f.state->path.reset();
    f.state->since.reset();
    f.state->addresses.clear();
    const std::string text = statusText(f);
    EXPECT_NE(text.find("\tPath: not known\n\tTunnel address: none\n\tUp since: not known\n"), std::string::npos)
        << text;
    const json j = statusJson(f);
    for (const char* key : {"path", "remote", "tunnelAddress", "upSince"}) EXPECT_TRUE(j[key].is_null()) << key;
}

// The cases sit on both sides of each change of unit. The smaller unit has two digits and what is
// below it is dropped, not rounded: 7505 s is 2 h, 5 min and 5 s and gives "2 h 05 min"; 273600 s
// is 3 days and 14400 s, so "3 d 04 h".
TEST(UpTimeText, SaysTheTwoLargestUnits) {
    const std::pair<long long, const char*> cases[] = {
        {0, "0 s"},          {59, "59 s"},           {60, "1 min 00 s"},       {130, "2 min 10 s"},
        {3599, "59 min 59 s"}, {3600, "1 h 00 min"}, {7505, "2 h 05 min"},     {86399, "23 h 59 min"},
        {86400, "1 d 00 h"}, {273600, "3 d 04 h"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(upTimeText(seconds), text) << seconds;
}

// A relayed tunnel says through which relay, right under the device; the
// path is the one word of the route.
TEST(StatusReport, ARelayedTunnelNamesItsRelay) {
    StatusFacts f = facts(false, true, false);
    // The loopback address together with a local port is what makes this route relayed rather than
    // punched.
    f.state->path = TunnelPath{true, "127.0.0.1", 40000, 50000};
    f.relay = "turn.example:3478";
    EXPECT_NE(statusText(f).find("\tConnected to SN1 (Core One)\n\tRelayed through turn.example:3478\n"),
              std::string::npos)
        << statusText(f);
    EXPECT_EQ(statusJson(f)["path"], "relayed");
    // Without a relay there is no such line at all, not one with an empty name.
    EXPECT_EQ(statusText(facts(false, true, false)).find("Relayed"), std::string::npos);
}

TEST(StatusJson, PathIsNullWithoutATunnel) {
    EXPECT_TRUE(statusJson(facts(false, false, false))["path"].is_null());
    StatusFacts f = facts(false, true, false);
    f.state->path = TunnelPath{false, "198.51.100.7", 1194, std::nullopt};
    EXPECT_EQ(statusJson(f)["path"], "direct");
    // A tunnel whose route is not known gives null as well, so a null path alone does not mean
    // that no tunnel is up.
    f.state->path.reset();
    EXPECT_TRUE(statusJson(f)["path"].is_null());
}

}  // namespace
