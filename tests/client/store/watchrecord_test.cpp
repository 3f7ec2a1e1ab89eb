/*
 * Checks the record that a watching process keeps of itself, from writing it to deciding whether
 * to believe it. A WatchState becomes either the JSON and the line shown as status, or a stored
 * text that parseWatchState reads back and refuses when a value is out of range.
 * recordNamesProcess then compares the record with the facts of the process now under that number,
 * because process numbers are reused. Most cases start from the complete record of recorded() and
 * change one thing in it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "client/store/watchrecord.h"
#include "utils/processes.h"

namespace {

const char* const BOOT = "0b6c3c1e-2f6d-4b3a-9d55-5f1f1e0e7a11";

// A record that parses and has its identity complete, so that a test which spoils one member knows
// what caused the refusal. The last error and the next attempt stay unset.
WatchState recorded() {
    WatchState s{77, "up", 2, std::time_t{1797370217}};
    s.startTime = 123456;
    s.boot = BOOT;
    s.uid = 1000;
    s.user = "alice";
    s.profile = "/var/lib/vorlan-sase/alice/gw.example.ovpn";
    return s;
}

TEST(WatchRecordTest, StatusJsonHasItsSixMembers) {
    WatchState s{4242, "repairing", 3, std::time_t{1797370217}};
    s.lastError = "the tunnel did not come up";
    s.nextAttempt = std::time_t{1797370230};
    const auto j = watchStateJson(s);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Comparing the lists checks the order as well as the names. The identity members of a
    // WatchState, such as start time and boot, must not show up here.
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "state", "repairs", "lastRepair", "lastError", "nextAttempt"}));
    EXPECT_TRUE(j["pid"].is_number_integer());
    EXPECT_TRUE(j["repairs"].is_number_integer());
    // Only the shape is checked, with a numeric offset and its colon, so the result does not
    // depend on the time zone of the machine.
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(j["lastRepair"].get<std::string>(), iso)) << j["lastRepair"];
    EXPECT_TRUE(std::regex_match(j["nextAttempt"].get<std::string>(), iso)) << j["nextAttempt"];
    EXPECT_EQ(j["lastError"], "the tunnel did not come up");
    // Values that are not set appear as null instead of being left out, so a reader finds the same
    // six keys every time.
    const auto none = watchStateJson(WatchState{1, "up", 0, std::nullopt});
    for (const char* key : {"lastRepair", "lastError", "nextAttempt"}) EXPECT_TRUE(none[key].is_null()) << key;
}

TEST(WatchRecordTest, PublishedStateReadBack) {
    WatchState s = recorded();
    // recorded() leaves these two unset; with them filled in, the round trip covers the optional
    // members too.
    s.lastError = "no";
    s.nextAttempt = std::time_t{1797370300};
    const auto back = parseWatchState(watchStateText(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, 77);
    EXPECT_EQ(back->state, "up");
    EXPECT_EQ(back->repairs, 2);
    EXPECT_EQ(back->lastRepair, s.lastRepair);
    EXPECT_EQ(back->lastError, s.lastError);
    EXPECT_EQ(back->nextAttempt, s.nextAttempt);
    EXPECT_EQ(back->startTime, 123456u);
    EXPECT_EQ(back->boot, BOOT);
    EXPECT_EQ(back->uid, 1000u);
    EXPECT_EQ(back->user, "alice");
    EXPECT_EQ(back->profile, s.profile);
}

// A record with one member replaced: refused, or read (and then with what).
TEST(WatchRecordTest, NumbersOutOfRangeAndMissingIdentityRefused) {
    struct Row {
        const char* key;
        nlohmann::ordered_json value;
        // Whether parseWatchState is to accept the record with this value in it.
        bool read;
    };
    // The rows sit on both sides of the limits: pid 2147483647 is read and 2147483648 is not, and
    // "last" is read up to 253402300799 but not one second beyond. A null "last" is accepted and
    // stands for no repair so far. The uid 4294967295 is what -1 becomes in 32 unsigned bits, and
    // it is refused in both forms. Numbers written as texts are refused as well.
    const std::vector<Row> rows{
        {"pid", 4294967297LL, false},          // would narrow to 1
        {"pid", 2147483648LL, false},
        {"pid", 0, false},
        {"pid", -5, false},
        {"pid", "77", false},
        {"pid", 2147483647LL, true},
        {"repairs", 2147483648LL, false},      // would narrow to a negative count
        {"repairs", -1, false},
        {"repairs", 18446744073709551615ULL, false},
        {"last", static_cast<long long>(INT64_MIN), false},  // no calendar prints it
        {"last", -1, false},
        {"last", 253402300800LL, false},
        {"last", 253402300799LL, true},
        {"last", nullptr, true},
        {"nextAttempt", static_cast<long long>(INT64_MAX), false},
        {"nextAttempt", "soon", false},
        {"lastError", 5, false},
        {"lastError", std::string(513, 'x'), false},
        {"state", "asleep", false},
        {"start", 0, false},
        {"start", -1, false},
        {"start", "123456", false},
        {"boot", "", false},
        {"boot", 5, false},
        {"uid", 4294967295LL, false},
        {"uid", -1, false},
        {"user", nullptr, false},
        {"profile", 1, false},
    };
    for (const auto& row : rows) {
        // Parsed afresh for every row, so that a spoiled value does not carry over into the next
        // one.
        auto j = nlohmann::ordered_json::parse(watchStateText(recorded()));
        j[row.key] = row.value;
        EXPECT_EQ(parseWatchState(j.dump()).has_value(), row.read) << row.key << " = " << row.value;
    }
    // Without any one of these members the whole record is refused; no default takes its place.
    for (const char* key : {"pid", "state", "repairs", "start", "boot", "uid", "user", "profile"}) {
        auto j = nlohmann::ordered_json::parse(watchStateText(recorded()));
        j.erase(key);
        EXPECT_FALSE(parseWatchState(j.dump())) << "without " << key;
    }
    // Text that is not JSON, a root of the wrong kind and an object without members all give an
    // empty result. An exception would fail the test.
    for (const char* bad : {"", "[]", "{}", "77"}) EXPECT_FALSE(parseWatchState(bad)) << bad;
}

// The facts of the process under the recorded number against the record.
TEST(WatchRecordTest, IdentityChecks) {
    const std::string exe = "/usr/bin/vorlan-sase";
    // Facts that agree with recorded(): number 77, start time 123456, and root as both real and
    // effective user. The record's own uid is 1000, so that member is not what the process's users
    // are compared with.
    const auto facts = [&] {
        ProcessFacts f{77, 0, 0, exe, {"vorlan-sase", "-c", "-w"}};
        f.startTime = 123456;
        return f;
    };
    // change spoils the facts, boot is the identity of the running system, and self is the number
    // of the process that asks.
    struct Row {
        const char* name;
        std::function<void(ProcessFacts&)> change;
        std::string boot;
        pid_t self;
        bool believed;
    };
    // Each row after the first departs from the matching facts in one respect. Linux adds "
    // (deleted)" to the executable's path once the file is replaced, and the watcher must still be
    // believed then. A start time of 0 or an empty boot identity means it could not be read, which
    // counts as a mismatch. In the last row the asking process has number 77 itself, so it cannot
    // be the watcher.
    const std::vector<Row> rows{
        {"TheWatcherItself", [](ProcessFacts&) {}, BOOT, 1, true},
        {"AfterAnUpgradeReplacedTheFile", [&](ProcessFacts& f) { f.executable = exe + " (deleted)"; }, BOOT, 1, true},
        {"NumberTakenByAnotherStartTime", [](ProcessFacts& f) { f.startTime = 999999; }, BOOT, 1, false},
        {"StartTimeUnreadable", [](ProcessFacts& f) { f.startTime = 0; }, BOOT, 1, false},
        {"AnotherBoot", [](ProcessFacts&) {}, "5d1e1a7b-0000-4000-8000-000000000000", 1, false},
        {"BootUnreadable", [](ProcessFacts&) {}, "", 1, false},
        {"AUsersProcess", [](ProcessFacts& f) { f.realUid = f.effectiveUid = 1000; }, BOOT, 1, false},
        {"SetuidFromAUser", [](ProcessFacts& f) { f.realUid = 1000; }, BOOT, 1, false},
        {"RootDroppedToAUser", [](ProcessFacts& f) { f.effectiveUid = 1000; }, BOOT, 1, false},
        {"AnotherProgram", [](ProcessFacts& f) { f.executable = "/usr/bin/sleep"; }, BOOT, 1, false},
        {"EndedWhileRead", [](ProcessFacts& f) { f.arguments.clear(); }, BOOT, 1, false},
        {"FactsOfAnotherNumber", [](ProcessFacts& f) { f.pid = 78; }, BOOT, 1, false},
        {"TheCallerItself", [](ProcessFacts&) {}, BOOT, 77, false},
    };
    for (const auto& row : rows) {
        ProcessFacts f = facts();
        row.change(f);
        EXPECT_EQ(recordNamesProcess(recorded(), f, row.boot, exe, row.self), row.believed) << row.name;
    }
}

// What this process is, read from /proc: its own facts check out against a
// record made of them; a record of the same number with another start
// time does not.
TEST(WatchRecordTest, OwnIdentityFromProc) {
    const WatchState own = ownWatchIdentity("/var/lib/vorlan-sase/u/x.ovpn");
    EXPECT_EQ(own.pid, getpid());
    EXPECT_GT(own.startTime, 0u);
    // The kernel's boot identity is a UUID: 32 hex digits and four hyphens.
    EXPECT_EQ(own.boot.size(), 36u) << own.boot;
    ProcessFacts facts = processFacts(HeldProcess(getpid()));
    EXPECT_EQ(facts.startTime, own.startTime);
    // As root would see it; the test runs as any user.
    facts.realUid = facts.effectiveUid = 0;
    // The asking process is given as getpid() + 1, since a record that names the asking process is
    // refused. The test's own executable is passed as the expected program, so that comparison
    // holds.
    EXPECT_TRUE(recordNamesProcess(own, facts, bootId(), facts.executable, getpid() + 1));
    WatchState later = own;
    later.startTime += 1;
    EXPECT_FALSE(recordNamesProcess(later, facts, bootId(), facts.executable, getpid() + 1));
}

TEST(WatchRecordTest, StatStartTimeCountsFieldsAfterTheName) {
    // After the name, S is field 3 and the numbers 1 to 18 are fields 4 to 21, which puts 424242
    // in field 22, the start time in /proc/<pid>/stat. Counting has to begin after the last
    // closing parenthesis: from the first one in "(a) S 9 9 (b)" field 22 would be 15.
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 424242 20 21\n";
    EXPECT_EQ(statStartTime("77 (vorlan-sase)" + tail), 424242u);
    // A name that holds blanks and a ") " of its own.
    EXPECT_EQ(statStartTime("77 (a) S 9 9 (b)" + tail), 424242u);
    // Too few fields, no name in parentheses, a negative number and one beyond 64 bits each give
    // no value instead of a wrong one.
    EXPECT_FALSE(statStartTime("77 (short) S 1 2 3"));
    EXPECT_FALSE(statStartTime("no name at all"));
    EXPECT_FALSE(statStartTime("77 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -4 20\n"));
    EXPECT_FALSE(statStartTime("77 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99999999999999999999999 20\n"));
}

TEST(WatchRecordTest, StatusLineSaysStateRepairsLastRepairAndWhy) {
    EXPECT_EQ(watchStatusLine({12, "up", 0, std::nullopt}), "Watched by process 12: up, 0 repairs");
    EXPECT_EQ(watchStatusLine({12, "repairing", 1, std::nullopt}), "Watched by process 12: being repaired, 1 repair");
    // Time 0 falls in 1969 or 1970 depending on the time zone, so the comparison stops after "19".
    // rfind with position 0 finds the text only at the very start.
    EXPECT_EQ(watchStatusLine({12, "up", 2, std::time_t{0}}).rfind("Watched by process 12: up, 2 repairs, the last at 19", 0),
              0u);
    // The escape byte comes out as "?", so an error text cannot send control sequences to the
    // terminal.
    WatchState failing{12, "repairing", 0, std::nullopt, "no \x1b[2Jcloud"};
    EXPECT_EQ(watchStatusLine(failing), "Watched by process 12: being repaired, 0 repairs; the last attempt failed: no ?[2Jcloud");
    WatchState other{12, "up", 0, std::nullopt};
    other.user = "someone-else-entirely";
    EXPECT_EQ(watchStatusLine(other), "Watched by process 12 of user someone-else-entirely: up, 0 repairs");
}

}  // namespace
