/*
 * Checks how the watcher repairs a tunnel, without a daemon or real waiting. repairUntilUp and
 * restartDirect act only through the callables they are given, so the tests script the answers and
 * record what was logged, published and asked. Time comes from a FakeClock that interruptibleSleep
 * moves on, which lets the tests compare sleeps and elapsed seconds exactly. The smaller parts,
 * RepairPace, Liveness and backoffSeconds, are fed plain numbers.
 */
#include "client/watch/watchrepair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/fake_clock.h"
#include "utils/failure.h"
#include "utils/interrupt.h"

using testsupport::FakeClock;

namespace {

// An arbitrary fixed time; the expected times are written as offsets from it.
constexpr std::time_t START = 1'700'000'000;
const std::string TARGET = "VC1000A1 (Head Office)";

// One attempt of a script: the tunnel up, or not with why, or the run ended.
struct Attempt {
    bool up;
    std::string why;
    // The attempt then throws EndOfRun and returns nothing, so its why is not used.
    bool ends = false;
};

// The fields of WatchState that the repairs change, copied at each publish. The defaults let a row
// leave out the error and the next attempt when neither is expected.
struct Published {
    std::string state;
    int repairs;
    std::optional<std::time_t> lastRepair;
    std::optional<std::string> lastError = std::nullopt;
    std::optional<std::time_t> nextAttempt = std::nullopt;
    bool operator==(const Published&) const = default;
};

struct RepairRow {
    const char* name;
    WatchFault fault;
    std::vector<Attempt> attempts;
    std::vector<std::string> lines;
    // The seconds really slept: a back-off cut short stands here as 1, not as its planned length.
    std::vector<double> sleeps;
    std::vector<Published> published;
    bool ends;
    int cutWait = -1;  // the back-off a network notice cuts short (its number, 0 the first), -1 none
};

class RepairUntilUpTest : public ::testing::TestWithParam<RepairRow> {};

// The watcher as the repairs see it: scripted attempts, recorded lines and states.
TEST_P(RepairUntilUpTest, AttemptsBackOffsAndWhatIsPublished) {
    const RepairRow& row = GetParam();
    // Must exist before the first sleep: interruptibleSleep is not handed a clock and finds this
    // one by itself.
    FakeClock clock(START);
    std::vector<std::string> lines;
    std::vector<Published> published;
    std::vector<WatchFault> faults;
    size_t next = 0;
    int waits = 0;
    const RepairSteps steps{
        [&](WatchFault fault, std::string& why) {
            faults.push_back(fault);
            // at() throws when the code tries more often than the row has attempts, so an extra
            // attempt fails the test.
            const Attempt& a = row.attempts.at(next++);
            // Thrown from inside the repair, it has to leave repairUntilUp uncaught; ended records
            // that it did.
            if (a.ends) throw EndOfRun{1};
            why = a.why;
            return a.up;
        },
        [&](const WatchState& s) {
            // Copied field by field because the same state goes on changing after the call.
            published.push_back({s.state, s.repairs, s.lastRepair, s.lastError, s.nextAttempt});
        },
        [&](const std::string& line) { lines.push_back(line); },
        [&](double seconds) {
            // A notice cuts the back-off after a second.
            const bool cut = waits++ == row.cutWait;
            // The return value tells repairUntilUp whether a notice came, which it logs before it
            // tries again at once.
            interruptibleSleep(cut ? 1 : seconds);
            return cut;
        }};

    WatchState state;
    state.pid = 4242;
    state.state = "up";
    // Starts from earlier repairs, so the rows can show that the count stays 2 through failures
    // and becomes 3 only with success.
    state.repairs = 2;
    state.lastRepair = START - 600;
    RepairPace pace;
    bool ended = false;
    try {
        repairUntilUp(state, row.fault, TARGET, steps, pace);
    } catch (const EndOfRun&) {
        ended = true;
    }
    EXPECT_EQ(ended, row.ends);
    // Together with at() above this proves that the scripted attempts were all used, no more and
    // no fewer.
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
// What is published before the first attempt: no error and no next attempt yet, and the last
// repair still the earlier one.
const Published REPAIRING{"repairing", 2, START - 600};
const std::string NOT_UP = "the tunnel did not come up";
const std::string NO_CLOUD = "the Vorlan SASE cloud could not be reached";

// In the third-attempt row the first try fails at START and publishes START + 5. After the sleep
// the next attempt is cleared but the error stays. The second try fails at START + 5 and publishes
// START + 15, when the third succeeds and clears the error. With the second back-off cut, START +
// 15 is still published, but the tunnel is up at START + 6, after sleeps of 5 and 1. Where an
// attempt ends the run, nothing more is published, so the last state stays "repairing".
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
                  {REPAIRING, {"repairing", 2, START - 600, NOT_UP, START + 5},
                   {"repairing", 2, START - 600, NOT_UP}, {"repairing", 2, START - 600, NO_CLOUD, START + 15},
                   {"repairing", 2, START - 600, NO_CLOUD}, {"up", 3, START + 15}},
                  false},
        RepairRow{"NetworkNoticeEndsTheBackOff", WatchFault::DaemonEnded,
                  {{false, NOT_UP}, {false, NO_CLOUD}, {true, ""}},
                  {"OpenVPN ended" + FIRST, "The repair failed: " + NOT_UP + "; next attempt in 5 s.",
                   AGAIN + " (attempt 2).", "The repair failed: " + NO_CLOUD + "; next attempt in 10 s.",
                   "The network changed: the next attempt starts now.", AGAIN + " (attempt 3).", UP},
                  {5, 1},
                  {REPAIRING, {"repairing", 2, START - 600, NOT_UP, START + 5},
                   {"repairing", 2, START - 600, NOT_UP}, {"repairing", 2, START - 600, NO_CLOUD, START + 15},
                   {"repairing", 2, START - 600, NO_CLOUD}, {"up", 3, START + 6}},
                  false, 1},
        RepairRow{"EndedByAnAttempt", WatchFault::Resumed, {{false, "no"}, {false, "", true}},
                  {"The machine resumed from suspend" + FIRST, "The repair failed: no; next attempt in 5 s.",
                   AGAIN + " (attempt 2)."},
                  {5},
                  {REPAIRING, {"repairing", 2, START - 600, "no", START + 5}, {"repairing", 2, START - 600, "no"}},
                  true},
        RepairRow{"EndedAtTheFirstAttempt", WatchFault::DaemonRestarted, {{false, "", true}},
                  {"OpenVPN restarted its connection" + FIRST}, {}, {REPAIRING}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A direct path's daemon whose traffic, log line and end come at set times.
struct DirectRow {
    const char* name;
    WatchFault fault;
    double trafficAt;  // seconds after the start; a negative time: never
    // Negative: the line never comes, as with trafficAt.
    double lineAt;
    std::string line;
    // Negative: the daemon keeps running.
    double endsAt;
    DirectRestart outcome;
    bool restartAsked;
    // Seconds from the call of restartDirect to its return.
    double elapsed;
};

class RestartDirectTest : public ::testing::TestWithParam<DirectRow> {};

TEST_P(RestartDirectTest, WaitsForTrafficThenForTheRestartedConnection) {
    const DirectRow& row = GetParam();
    FakeClock clock;
    // The check for a negative time comes first; without it -1 would count as reached from the
    // beginning.
    const auto reached = [&](double at) { return at >= 0 && clock.elapsed() >= at; };
    bool restartAsked = false, lineGiven = false;
    // In order: the received bytes, the request to restart, the new log lines, and whether the
    // daemon still runs.
    const DirectDaemon daemon{
        [&] { return reached(row.trafficAt) ? 4096ULL : 1024ULL; },
        [&] { restartAsked = true; },
        [&] {
            // Lines are handed out once, as a follower does. The unrelated line in front checks
            // that it is read past.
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

// After DaemonEnded or Failed there is nothing to restart, so the answer is NotUp at once. After
// NetworkChanged or Resumed the traffic gets a short grace: growth at 1 s means Up without a
// restart, otherwise one is asked for. DaemonRestarted asks for none, since the daemon is already
// at it, and Silent asks without a grace. Then the log decides, or the daemon's end; with neither,
// the wait is given up, after 20 s in the NeverUp row.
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
        DirectRow{"NeverUp", WatchFault::DaemonRestarted, -1, -1, "", -1, DirectRestart::NotUp, false, 20},
        DirectRow{"SilentPathRestartedAtOnce", WatchFault::Silent, 0, 1, COMPLETED, -1, DirectRestart::Up, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Successful repairs less than a minute apart: each waits as a failed attempt
// would, before it starts.
TEST(WatchRepairTest, QuickRepairsBackOffAsFailedOnesDo) {
    FakeClock clock(START);
    std::vector<std::string> lines;
    std::vector<std::optional<std::time_t>> nexts;
    // Each repair succeeds at once and takes no time, so the only sleeps are the gaps made by the
    // test and the pauses.
    const RepairSteps steps{[](WatchFault, std::string&) { return true; },
                            [&](const WatchState& s) { nexts.push_back(s.nextAttempt); },
                            [&](const std::string& line) { lines.push_back(line); },
                            [](double seconds) {
                                interruptibleSleep(seconds);
                                return false;
                            }};
    WatchState state;
    state.pid = 4242;
    state.state = "up";
    // One pace for all the repairs: it remembers when the last one succeeded, and a new one for
    // each would never find them too close.
    RepairPace pace;
    // Faults at these seconds after the last repair ended.
    for (double after : {0.0, 10.0, 30.0, 59.0, 61.0, 5.0}) {
        // The clock records these gaps along with the pauses. Gaps of 10, 30 and 59 s are followed
        // by pauses of 5, 10 and 20; after 61 s there is none, and the gap of 5 s starts again
        // with 5. A gap of 0 is not slept, to keep it off the list.
        if (after > 0) interruptibleSleep(after);
        repairUntilUp(state, WatchFault::DaemonEnded, TARGET, steps, pace);
    }
    // The first has nothing before it; 61 s after the last one ends the streak.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 5, 30, 10, 59, 20, 61, 5, 5}));
    EXPECT_EQ(state.repairs, 6);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Repairs come too often: the repair waits 5 s."), 2);
    // The pause of 20 comes once, after the third gap in a row of less than a minute.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Repairs come too often: the repair waits 20 s."), 1);
    // The wait is published with its end, and the end cleared once up.
    EXPECT_EQ(std::count_if(nexts.begin(), nexts.end(), [](const auto& n) { return n.has_value(); }), 4);
    EXPECT_FALSE(nexts.back());
    // OpenVPN restarting by itself right after: no pause of the watcher's.
    repairUntilUp(state, WatchFault::DaemonRestarted, TARGET, steps, pace);
    EXPECT_EQ(clock.sleeps().size(), 9u);
}

struct PaceRow {
    std::vector<double> successesAt;  // monotonic seconds
    double now;
    int pause;
};

TEST(WatchRepairTest, RepairPaceTable) {
    // The minute is a strict limit: 59.9 s after a success still pauses, 60 s does not.
    const std::vector<PaceRow> rows{
        {{}, 0, 0},                 // no repair before
        {{100}, 159.9, 5},          // less than a minute after the last
        {{100}, 160, 0},            // a minute after: no streak
        {{0, 30, 60}, 90, 20},      // the fourth within a minute of each: 5, 10, then 20
        {{0, 30, 100}, 130, 5},     // a streak broken by a gap starts again at 5
    };
    for (const auto& row : rows) {
        RepairPace pace;
        for (double at : row.successesAt) {
            // The pause is asked for before each success, the order in which a repair uses the two
            // calls.
            pace.pauseBefore(at);
            pace.succeeded(at);
        }
        EXPECT_EQ(pace.pauseBefore(row.now), row.pause) << row.now;
    }
}

// A path's liveness: readings of the received bytes over time, with and
// without a pushed ping interval, and the verdict at the last reading.
struct LivenessRow {
    const char* name;
    std::optional<int> ping;
    // Time and received bytes, in rising time; no value stands for a count that could not be read.
    std::vector<std::pair<double, std::optional<unsigned long long>>> readings;
    bool silent;
};

TEST(WatchRepairTest, LivenessTable) {
    using R = std::vector<std::pair<double, std::optional<unsigned long long>>>;
    // The limit is two ping intervals and 5 s: 25 s for a ping of 10, 125 s for 60. The last
    // growth at 10 s leaves the path alive at 35 and silent at 35.5. Any change of the count is a
    // sign of life, a fall too: from 900 to 50 at 20 s starts the time again, so at 40 only 20 s
    // have passed. An unreadable count does not start it again.
    const std::vector<LivenessRow> rows{
        {"PingsArriveEveryTenSeconds", 10, R{{0, 100}, {10, 200}, {20, 300}, {30, 400}, {40, 500}}, false},
        {"TwoIntervalsAndTheGraceNotYetOver", 10, R{{0, 100}, {10, 200}, {35, 200}}, false},
        {"SilentForMoreThanTwoIntervalsAndTheGrace", 10, R{{0, 100}, {10, 200}, {35.5, 200}}, true},
        {"SilentFromTheStart", 10, R{{0, 100}, {25.5, 100}}, true},
        {"UnreadableCountIsNoSignOfLife", 10, R{{0, 100}, {10, std::nullopt}, {25.5, std::nullopt}}, true},
        {"CountOfANewDaemonWentDown", 10, R{{0, 900}, {20, 50}, {40, 50}}, false},
        {"LongerPingLongerLimit", 60, R{{0, 100}, {120, 100}}, false},
        {"LongerPingOverItsLimit", 60, R{{0, 100}, {125.5, 100}}, true},
        {"NoPushedPingNoVerdict", std::nullopt, R{{0, 100}, {1000, 100}}, false},
    };
    for (const auto& row : rows) {
        // The 0 is the time watching begins, on the same scale as the readings.
        Liveness liveness(row.ping, 0);
        bool silent = false;
        // Every reading has to be passed in, since each may move the last sign of life; only the
        // last answer is checked.
        for (const auto& [at, bytes] : row.readings) silent = liveness.silent(at, bytes);
        EXPECT_EQ(silent, row.silent) << row.name;
        // Without a pushed ping there is no limit, and so never a silent verdict.
        EXPECT_EQ(liveness.limit().has_value(), row.ping.has_value()) << row.name;
    }
}

TEST(WatchRepairTest, BackoffDoublesFromFiveSecondsUpToTwoMinutes) {
    std::vector<int> waits;
    // Failures count from 1: the fifth waits 80 s, and the sixth would wait 160 but is held at
    // 120.
    for (int failures = 1; failures <= 8; ++failures) waits.push_back(backoffSeconds(failures));
    EXPECT_EQ(waits, (std::vector<int>{5, 10, 20, 40, 80, 120, 120, 120}));
    // Doubling 5 this many times would overflow an int, so the cap has to hold for any count.
    EXPECT_EQ(backoffSeconds(1000), 120);
}

}  // namespace
