/*
 * Checks the functions that turn texts into facts about a tunnel: a profile into its route, log
 * lines into the time the tunnel came up, the status file into byte counts, and all of these into
 * a note for the reader. The stamps in those texts name no time zone, so the fixture sets UTC
 * first and the expected times hold on any machine. The address test reads no times and does
 * without the fixture.
 */
#include "client/tunnel/tunnelstate.h"
#include "utils/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class TunnelStateTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the TZ just set.
        tzset();
    }
};

const std::time_t T_10_00_00 = 1704103200;  // 2024-01-01 10:00:00 UTC

TEST_F(TunnelStateTest, PathOfTheProfile) {
    // Without an lport line the path is direct and has no local port; the lport in the next
    // profile is what makes it punched.
    const auto direct = profileRoute("client\nremote vpn.example 1194\nnobind\n");
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->punched);
    EXPECT_EQ(direct->remoteAddress, "vpn.example");
    EXPECT_EQ(direct->remotePort, 1194u);
    EXPECT_FALSE(direct->localPort);

    const auto punched = profileRoute("client\nremote 203.0.113.20 40123\nlport 51820\n");
    ASSERT_TRUE(punched);
    EXPECT_TRUE(punched->punched);
    EXPECT_EQ(punched->localPort, 51820u);

    EXPECT_FALSE(profileRoute("client\nnobind\n"));
    // A port that is no number gives no route at all, not one with port 0.
    EXPECT_FALSE(profileRoute("remote vpn.example port\n"));
}

TEST_F(TunnelStateTest, LastTunnelUpOfTheRunningDaemonOnly) {
    const std::vector<std::string> log = {
        "2024-01-01 09:00:00 Initialization Sequence Completed",
        "2024-01-01 09:30:00 SIGTERM received",
        "2024-01-01 10:00:05 Initialization Sequence Completed",
        "2024-01-01 10:05:00 Initialization Sequence Completed",
    };
    // The second argument is the daemon's start. The 09:00 line is older and does not count; of
    // the two later ones 10:05:00 wins, 300 s after the start.
    EXPECT_EQ(lastTunnelUp(log, T_10_00_00), T_10_00_00 + 300);
    EXPECT_FALSE(lastTunnelUp(log, T_10_00_00 + 3600)) << "every line is from an earlier daemon";
    EXPECT_FALSE(lastTunnelUp({"Initialization Sequence Completed"}, 0)) << "no time stamp";
}

TEST_F(TunnelStateTest, StatisticsOfTheStatusFile) {
    // The TUN/TAP counts differ from the TCP/UDP ones, so taking the wrong pair would show.
    const auto s = statusStatistics(
        "OpenVPN STATISTICS\nUpdated,2024-01-01 10:00:00\nTUN/TAP read bytes,100\n"
        "TUN/TAP write bytes,200\nTCP/UDP read bytes,3456\nTCP/UDP write bytes,789\nEND\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->takenAt, T_10_00_00);
    EXPECT_EQ(s->bytesIn, 3456u);
    EXPECT_EQ(s->bytesOut, 789u);
    EXPECT_FALSE(statusStatistics("")) << "no file yet";
    // One unreadable count voids the whole result, though the other could be read.
    EXPECT_FALSE(statusStatistics("Updated,2024-01-01 10:00:00\nTCP/UDP read bytes,x\nTCP/UDP write bytes,1\n"));
}

TEST_F(TunnelStateTest, TimesAndTheirNote) {
    EXPECT_EQ(isoTime(T_10_00_00), "2024-01-01T10:00:00+00:00");
    const TunnelStatistics figures{1, 2, T_10_00_00};
    // written is what the file holds, statistics what is known to be the running daemon's. With a
    // daemon, figures found only in written are not shown, as the second row has it.
    struct Case {
        std::optional<int> daemonPid;
        std::optional<TunnelStatistics> statistics, written;
        const char* note;
    } cases[] = {
        {7, figures, figures, "Statistics taken 2024-01-01T10:00:00+00:00 (2 s ago)"},
        {7, std::nullopt, figures, "No statistics written by the running tunnel yet"},
        {7, std::nullopt, std::nullopt, "No statistics written by the running tunnel yet"},
        // No one daemon: the file's figures, and that their tunnel is not known.
        {std::nullopt, std::nullopt, figures,
         "Statistics taken 2024-01-01T10:00:00+00:00 (2 s ago); which tunnel wrote them is not known"},
        {std::nullopt, std::nullopt, std::nullopt, "No statistics written by the running tunnel yet"},
    };
    for (const auto& c : cases) {
        TunnelState state;
        state.daemonPid = c.daemonPid;
        state.statistics = c.statistics;
        state.written = c.written;
        EXPECT_EQ(statisticsNote(state, T_10_00_00 + 2), c.note);
    }
}

}  // namespace

namespace {

TEST(TunnelAddress, IsTheFirstIPv4AddressWithoutItsPrefix) {
    // An IPv4 address is taken even behind an IPv6 one. Without any IPv4 the IPv6 address is used,
    // and an empty list gives an empty string.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"10.8.0.6/24"}, "10.8.0.6"},
        {{"fe80::1/64", "10.8.0.6/24", "10.9.0.1/32"}, "10.8.0.6"},
        {{"fd00::6/64"}, "fd00::6"},
        {{}, ""},
    };
    for (const auto& [addresses, address] : cases) EXPECT_EQ(tunnelAddress(addresses), address);
}

}  // namespace
