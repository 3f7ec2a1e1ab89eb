#include "client/watch/watchrepair.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/fake_clock.h"
#include "utils/failure.h"

using testsupport::FakeClock;

namespace {

constexpr std::time_t START = 1'700'000'000;
const std::string TARGET = "VC1000A1 (Head Office)";

// One attempt of a script: the tunnel up, or not with why, or the run ended.
struct Attempt {
    bool up;
    std::string why;
    bool ends = false;
};

struct Published {
    std::string state;
    int repairs;
    std::optional<std::time_t> lastRepair;
    bool operator==(const Published&) const = default;
};

struct RepairRow {
    const char* name;
    WatchFault fault;
    std::vector<Attempt> attempts;
    std::vector<std::string> lines;
    std::vector<double> sleeps;
    std::vector<Published> published;
    bool ends;
};

class RepairUntilUpTest : public ::testing::TestWithParam<RepairRow> {};

// The watcher as the repairs see it: scripted attempts, recorded lines and states.
TEST_P(RepairUntilUpTest, AttemptsBackOffsAndWhatIsPublished) {
    const RepairRow& row = GetParam();
    FakeClock clock(START);
    std::vector<std::string> lines;
    std::vector<Published> published;
    std::vector<WatchFault> faults;
    size_t next = 0;
    const RepairSteps steps{
        [&](WatchFault fault, std::string& why) {
            faults.push_back(fault);
            const Attempt& a = row.attempts.at(next++);
            if (a.ends) throw EndOfRun{1};
            why = a.why;
            return a.up;
        },
        [&](const WatchState& s) { published.push_back({s.state, s.repairs, s.lastRepair}); },
        [&](const std::string& line) { lines.push_back(line); }};

    WatchState state{4242, "up", 2, std::time_t{START - 600}};
    bool ended = false;
    try {
        repairUntilUp(state, row.fault, TARGET, steps);
    } catch (const EndOfRun&) {
        ended = true;
    }
    EXPECT_EQ(ended, row.ends);
    EXPECT_EQ(next, row.attempts.size());
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(clock.sleeps(), row.sleeps);
    EXPECT_EQ(published, row.published);
    // Only the first attempt is for what broke the tunnel; later ones mend a failed repair.
    for (size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(faults[i], i ? WatchFault::Failed : row.fault) << i;
}

const std::string FIRST = ": repairing the tunnel to " + TARGET + ".";
const std::string AGAIN = "The last repair failed: repairing the tunnel to " + TARGET;
const std::string UP = "The tunnel to " + TARGET + " is up again.";
const Published REPAIRING{"repairing", 2, START - 600};

INSTANTIATE_TEST_SUITE_P(
    Table, RepairUntilUpTest,
    ::testing::Values(
        RepairRow{"UpAtOnce", WatchFault::NetworkChanged, {{true, ""}},
                  {"The network changed" + FIRST, UP}, {},
                  {REPAIRING, {"up", 3, START}}, false},
        RepairRow{"UpAtTheThirdAttempt", WatchFault::DaemonEnded,
                  {{false, "the tunnel did not come up"}, {false, "the Vorlan SASE cloud could not be reached"},
                   {true, ""}},
                  {"OpenVPN ended" + FIRST, "The repair failed: the tunnel did not come up; next attempt in 5 s.",
                   AGAIN + " (attempt 2).",
                   "The repair failed: the Vorlan SASE cloud could not be reached; next attempt in 10 s.",
                   AGAIN + " (attempt 3).", UP},
                  {5, 10},
                  {REPAIRING, {"up", 3, START + 15}}, false},
        RepairRow{"EndedByAnAttempt", WatchFault::Resumed, {{false, "no"}, {false, "", true}},
                  {"The machine resumed from suspend" + FIRST, "The repair failed: no; next attempt in 5 s.",
                   AGAIN + " (attempt 2)."},
                  {5},
                  {REPAIRING}, true},
        RepairRow{"EndedAtTheFirstAttempt", WatchFault::DaemonRestarted, {{false, "", true}},
                  {"OpenVPN restarted its connection" + FIRST}, {}, {REPAIRING}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A direct path's daemon whose traffic, log line and end come at set times.
struct DirectRow {
    const char* name;
    WatchFault fault;
    double trafficAt;  // seconds after the start; a negative time: never
    double lineAt;
    std::string line;
    double endsAt;
    DirectRestart outcome;
    bool restartAsked;
    double elapsed;
};

class RestartDirectTest : public ::testing::TestWithParam<DirectRow> {};

TEST_P(RestartDirectTest, WaitsForTrafficThenForTheRestartedConnection) {
    const DirectRow& row = GetParam();
    FakeClock clock;
    const auto reached = [&](double at) { return at >= 0 && clock.elapsed() >= at; };
    bool restartAsked = false, lineGiven = false;
    const DirectDaemon daemon{
        [&] { return reached(row.trafficAt) ? 4096ULL : 1024ULL; },
        [&] { restartAsked = true; },
        [&] {
            if (lineGiven || !reached(row.lineAt)) return std::vector<std::string>{};
            lineGiven = true;
            return std::vector<std::string>{"2026-12-16 01:00:00 something else", row.line};
        },
        [&] { return !reached(row.endsAt); }};
    EXPECT_EQ(restartDirect(row.fault, daemon), row.outcome);
    EXPECT_EQ(restartAsked, row.restartAsked);
    EXPECT_DOUBLE_EQ(clock.elapsed(), row.elapsed);
}

const std::string COMPLETED = "2026-12-16 01:00:05 Initialization Sequence Completed";
const std::string AUTH_FAILED = "2026-12-16 01:00:05 AUTH: Received control message: AUTH_FAILED";

INSTANTIATE_TEST_SUITE_P(
    Table, RestartDirectTest,
    ::testing::Values(
        DirectRow{"NoDaemonToRestart", WatchFault::DaemonEnded, 0, 0, COMPLETED, -1, DirectRestart::NotUp, false, 0},
        DirectRow{"AfterAFailedRepair", WatchFault::Failed, 0, 0, COMPLETED, -1, DirectRestart::NotUp, false, 0},
        DirectRow{"TrafficCameBackByItself", WatchFault::NetworkChanged, 1, -1, "", -1, DirectRestart::Up, false, 1},
        DirectRow{"RestartedAfterTheGrace", WatchFault::Resumed, -1, 5, COMPLETED, -1, DirectRestart::Up, true, 5},
        DirectRow{"RestartedByItselfNoGrace", WatchFault::DaemonRestarted, 0, 2, COMPLETED, -1, DirectRestart::Up,
                  false, 2},
        DirectRow{"RefusedLogin", WatchFault::NetworkChanged, -1, 4, AUTH_FAILED, -1, DirectRestart::AuthFailed,
                  true, 4},
        DirectRow{"DaemonEndedMeanwhile", WatchFault::NetworkChanged, -1, -1, "", 6, DirectRestart::NotUp, true, 6},
        DirectRow{"NeverUp", WatchFault::DaemonRestarted, -1, -1, "", -1, DirectRestart::NotUp, false, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WatchRepairTest, BackoffDoublesFromFiveSecondsUpToTwoMinutes) {
    std::vector<int> waits;
    for (int failures = 1; failures <= 8; ++failures) waits.push_back(backoffSeconds(failures));
    EXPECT_EQ(waits, (std::vector<int>{5, 10, 20, 40, 80, 120, 120, 120}));
    EXPECT_EQ(backoffSeconds(1000), 120);
}

}  // namespace
