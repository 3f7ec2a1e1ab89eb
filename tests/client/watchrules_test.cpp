/*
 * Checks the rules a tunnel's watcher works by: how long to wait after failures, what a log line
 * means, and how its state is written, read back and put into words. The last test follows a real
 * file in a temporary directory through appending, replacement and skipping.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "client/watchrules.h"
#include "support/files.h"

namespace {

TEST(WatchRulesTest, BackoffDoublesFromFiveSecondsUpToTwoMinutes) {
    std::vector<int> waits;
    // The wait is 5 s doubled for each further failure: the fifth gives 80, and the sixth would
    // give 160 but is held at 120.
    for (int failures = 1; failures <= 8; ++failures) waits.push_back(backoffSeconds(failures));
    EXPECT_EQ(waits, (std::vector<int>{5, 10, 20, 40, 80, 120, 120, 120}));
    // Doubling 999 times would overflow an int, so the limit has to take effect before that.
    EXPECT_EQ(backoffSeconds(1000), 120);
}

TEST(WatchRulesTest, LogLinesClassified) {
    // A leading time stamp is optional. SIGUSR1 lines mean Restart whatever reason stands in the
    // brackets, while an exit by SIGTERM and a single refused read are None.
    const std::pair<const char*, LogEvent> cases[] = {
        {"2026-12-15 21:00:00 Initialization Sequence Completed", LogEvent::Up},
        {"AUTH: Received control message: AUTH_FAILED", LogEvent::AuthFailed},
        {"SIGUSR1[soft,ping-restart] received, process restarting", LogEvent::Restart},
        {"[server] Inactivity timeout (--ping-restart), restarting", LogEvent::Restart},
        {"Connection reset, restarting [0]", LogEvent::Restart},
        {"SIGUSR1[soft,server-pushed-connection-reset] received, process restarting", LogEvent::Restart},
        {"TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network connectivity)",
         LogEvent::Restart},
        {"SIGUSR1[soft,tls-error] received, process restarting", LogEvent::Restart},
        {"SIGUSR1[hard,] received, process restarting", LogEvent::Restart},
        {"read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)", LogEvent::None},
        {"SIGTERM[soft,exit-with-notification] received, process exiting", LogEvent::None},
        {"", LogEvent::None},
    };
    for (const auto& [line, event] : cases) EXPECT_EQ(classifyLogLine(line), event) << line;
}

TEST(WatchRulesTest, StatusJsonHasItsFourMembers) {
    WatchState s{4242, "repairing", 3, std::time_t{1797370217}};
    // The expected order is not alphabetical, so the JSON type must keep the order of insertion;
    // nlohmann's default type sorts its keys.
    const auto j = watchStateJson(s);
    ASSERT_EQ(j.size(), 4u);
    auto it = j.begin();
    EXPECT_EQ(it.key(), "pid");
    EXPECT_TRUE(it->is_number_integer());
    EXPECT_EQ((++it).key(), "state");
    EXPECT_EQ((++it).key(), "repairs");
    EXPECT_TRUE(it->is_number_integer());
    EXPECT_EQ((++it).key(), "lastRepair");
    // The zone is not fixed in this test, so only the form of the time is checked, including its
    // offset from UTC.
    EXPECT_TRUE(std::regex_match(it->get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << *it;
    EXPECT_TRUE(watchStateJson(WatchState{1, "up", 0, std::nullopt})["lastRepair"].is_null());
}

TEST(WatchRulesTest, PublishedStateReadBack) {
    const WatchState s{77, "up", 2, std::time_t{1797370217}};
    const auto back = parseWatchState(watchStateText(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, 77);
    EXPECT_EQ(back->state, "up");
    EXPECT_EQ(back->repairs, 2);
    EXPECT_EQ(back->lastRepair, s.lastRepair);
    // Each text breaks one rule: no JSON, not an object, process number 0, unknown state, repairs
    // missing, process number as a string.
    for (const char* bad : {"", "[]", R"({"pid":0,"state":"up","repairs":0})",
                            R"({"pid":5,"state":"asleep","repairs":0})", R"({"pid":5,"state":"up"})",
                            R"({"pid":"5","state":"up","repairs":0})"})
        EXPECT_FALSE(parseWatchState(bad)) << bad;
}

TEST(WatchRulesTest, StatusLineSaysStateRepairsAndLastRepair) {
    EXPECT_EQ(watchStatusLine({12, "up", 0, std::nullopt}), "Watched by process 12: up, 0 repairs");
    EXPECT_EQ(watchStatusLine({12, "repairing", 1, std::nullopt}), "Watched by process 12: being repaired, 1 repair");
    // Time 0 is a real repair time, unlike nullopt. It falls in 1969 or 1970 depending on the
    // zone, so the comparison stops after "19"; rfind from position 0 tests for a prefix.
    EXPECT_EQ(watchStatusLine({12, "up", 2, std::time_t{0}}).rfind("Watched by process 12: up, 2 repairs, the last at 19", 0),
              0u);
}

TEST(WatchRulesTest, FollowerGivesOnlyNewCompleteLines) {
    testsupport::TempDir dir;
    const std::string log = dir / "client.log";
    std::ofstream(log) << "old line\n";
    // Following starts at the end of the file as it is now, so "old line" is never given.
    LogFollower follower(log);
    EXPECT_TRUE(follower.newLines().empty());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next read. "half" has no line feed and is held back until " done" completes it.
    std::ofstream(log, std::ios::app) << "first\nsecond\nhalf";
    EXPECT_EQ(follower.newLines(), (std::vector<std::string>{"first", "second"}));
    std::ofstream(log, std::ios::app) << " done\n";
    EXPECT_EQ(follower.newLines(), (std::vector<std::string>{"half done"}));
    // The file shrinks from 32 bytes to 5, so the follower has to start again from the beginning.
    std::ofstream(log, std::ios::trunc) << "anew\n";  // replaced by a shorter log
    EXPECT_EQ(follower.newLines(), (std::vector<std::string>{"anew"}));
    std::ofstream(log, std::ios::app) << "skipped\n";
    follower.skipToEnd();
    EXPECT_TRUE(follower.newLines().empty());
}

}  // namespace
