/*
 * Runs the logger in child processes on a temporary home and checks what reaches the console, the
 * log file and the file system. withLogger sets the logger up for a given user, runs the lambda
 * and returns the exit status and the printed output; the log file is read afterwards from the
 * layout. Since the lambda's variables stay in the child, it prints what the test needs to know,
 * such as its pid. The tests that change owners or become another user's logger need root. The
 * last two tests call the text formatting directly.
 */
#include "utils/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <set>

#include "support/accounts.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/files.h"
#include "support/log_fixture.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/user.h"

namespace {

using testsupport::Account;
using testsupport::readFile;
using testsupport::runInChild;
using testsupport::snapshot;
using testsupport::TempDir;
using namespace logfixture;

const Level ALL_LEVELS[] = {Level::DEBUG, Level::INFO, Level::WARNING, Level::ERROR, Level::CRITICAL};

int emitThroughMacro() {
    // The return shares the line with the macro so that __LINE__ gives the number the macro
    // records; splitting them would put the test off by one.
    LOG_CRITICAL("macro %s %d", std::string("site"), 7); return __LINE__;
}

TEST_F(LogTest, LinesHaveBothFormatsExactly) {
    pid_t childPid = 0;
    auto outcome = withLogger(*layout, "root", [&] {
        // A zone far from UTC shows whether the time is local.
        setenv("TZ", "XST-5:30", 1);
        // POSIX zone strings count hours west of Greenwich as positive, so -5:30 means five and a
        // half hours ahead of UTC. tzset() makes the C library take up the new value.
        tzset();
        trelLogger::write(Level::CRITICAL, LogSite{"/some/dir/sample.cpp", 123, "sampleFunc"}, "sample text 42");
        trelLogger::writeWithTrace(LogSite{"top.cpp", 9, "main"}, "boom", "  at frame1\n  at frame2\n");
        print("pid " + std::to_string(getpid()));
    });
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    std::vector<std::string> console = linesOf(outcome.out);
    // Only the CRITICAL line and the printed pid: without a level switch the ERROR record from
    // writeWithTrace goes to the file alone.
    ASSERT_EQ(console.size(), 2u) << outcome.out;
    childPid = std::stoi(console[1].substr(4));

    const std::string stamp = R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),\d{3})";
    std::smatch m;
    // The directory of the source path is cut off, and unlike the file the console shows neither
    // logger name nor pid.
    ASSERT_TRUE(std::regex_match(console[0], m,
                                 std::regex(R"(\[)" + stamp + R"(\]\[CRITICAL:sample\.cpp:123\] sampleFunc\(\) >> sample text 42)")))
        << console[0];
    struct tm fields {};
    fields.tm_year = std::stoi(m[1]) - 1900;
    fields.tm_mon = std::stoi(m[2]) - 1;
    fields.tm_mday = std::stoi(m[3]);
    fields.tm_hour = std::stoi(m[4]);
    fields.tm_min = std::stoi(m[5]);
    fields.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as if they were UTC, so a local stamp comes out ahead of time() by
    // the zone's offset, 19800 seconds. A stamp in UTC would miss by far more than the 600 seconds
    // allowed for a slow run.
    long shownAsUtc = static_cast<long>(timegm(&fields));
    long expectedLocal = static_cast<long>(time(nullptr)) + 5 * 3600 + 30 * 60;
    EXPECT_LT(std::labs(shownAsUtc - expectedLocal), 600) << "the time must be local time";

    std::vector<std::string> file = linesOf(readFile(layout->logFile));
    // Two records and two trace lines; the trace follows its record as it is, without a prefix of
    // its own.
    ASSERT_EQ(file.size(), 4u) << readFile(layout->logFile);
    const std::string pid = std::to_string(childPid);
    EXPECT_TRUE(std::regex_match(file[0], std::regex(R"(\[)" + stamp + R"(\]\[vorlanLogger:CRITICAL\]\[)" + pid +
                                                     R"(:sample\.cpp:123\] sampleFunc\(\) >> sample text 42)")))
        << file[0];
    EXPECT_TRUE(std::regex_match(
        file[1], std::regex(R"(\[)" + stamp + R"(\]\[vorlanLogger:ERROR\]\[)" + pid + R"(:top\.cpp:9\] main\(\) >> boom)")))
        << file[1];
    EXPECT_EQ(file[2], "  at frame1");
    EXPECT_EQ(file[3], "  at frame2");
}

TEST_F(LogTest, MacroRecordsFileLineAndFunction) {
    int line = 0;
    auto outcome = withLogger(*layout, "root", [&] { print("line " + std::to_string(emitThroughMacro())); });
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    std::vector<std::string> console = linesOf(outcome.out);
    ASSERT_EQ(console.size(), 2u) << outcome.out;
    // Skips "line " to get the number at which the macro stood.
    line = std::stoi(console[1].substr(5));
    EXPECT_NE(console[0].find("][CRITICAL:log_test.cpp:" + std::to_string(line) + "] emitThroughMacro() >> macro site 7"),
              std::string::npos)
        << console[0];
}

// One setting of the switch and the levels that must arrive at each output, for the program's own
// lines and for those passed on from a library.
struct SwitchCase {
    const char* logging;  // nullptr: --logging not given
    std::set<Level> console;
    std::set<Level> file;
    std::set<Level> libraryConsole;
    std::set<Level> libraryFile;
};

const std::set<Level> EVERY(std::begin(ALL_LEVELS), std::end(ALL_LEVELS));
const std::set<Level> WARNING_UP{Level::WARNING, Level::ERROR, Level::CRITICAL};
const std::set<Level> CRITICAL_ONLY{Level::CRITICAL};

const SwitchCase SWITCH_CASES[] = {
    // Without the switch the root logger (CRITICAL) lets library lines through only at CRITICAL.
    {nullptr, CRITICAL_ONLY, WARNING_UP, CRITICAL_ONLY, CRITICAL_ONLY},
    {"c", EVERY, WARNING_UP, EVERY, WARNING_UP},
    {"console", EVERY, WARNING_UP, EVERY, WARNING_UP},
    {"f", CRITICAL_ONLY, EVERY, CRITICAL_ONLY, EVERY},
    {"file", CRITICAL_ONLY, EVERY, CRITICAL_ONLY, EVERY},
};

// Finds the levels that got through by the marker each test line carries, for example " >>
// lib-ERROR" for tag "lib".
std::set<Level> levelsIn(const std::string& text, const std::string& tag) {
    std::set<Level> found;
    for (const auto& line : linesOf(text)) {
        for (Level level : ALL_LEVELS) {
            if (line.find(" >> " + tag + "-" + levelName(level)) != std::string::npos) found.insert(level);
        }
    }
    return found;
}

TEST_F(LogTest, LevelSwitchDecidesWhatReachesEachOutput) {
    for (const auto& c : SWITCH_CASES) {
        SCOPED_TRACE(c.logging ? c.logging : "not given");
        // A new home for each case, so that the file holds only this case's lines.
        TempDir caseDir;
        Layout caseLayout(caseDir.path());
        mkdir(caseLayout.home.c_str(), 0755);
        auto outcome = withLogger(caseLayout, "root", [&] {
            // Not calling levelSwitch at all stands for the missing option, the nullptr row.
            if (c.logging) trelLogger::levelSwitch(c.logging);
            for (Level level : ALL_LEVELS) {
                // Asked before writing; the answer is printed because it is known only in the
                // child.
                bool enabled = trelLogger::enabled(level);
                trelLogger::write(level, LogSite{"switch.cpp", 1, "f"}, std::string("prog-") + levelName(level));
                trelLogger::writeLibrary(level, "libtest", std::string("lib-") + levelName(level));
                print(std::string("enabled ") + levelName(level) + " " + (enabled ? "yes" : "no"));
            }
        });
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        std::string file = readFile(caseLayout.logFile);
        EXPECT_EQ(levelsIn(outcome.out, "prog"), c.console);
        EXPECT_EQ(levelsIn(file, "prog"), c.file);
        EXPECT_EQ(levelsIn(outcome.out, "lib"), c.libraryConsole);
        EXPECT_EQ(levelsIn(file, "lib"), c.libraryFile);
        for (Level level : ALL_LEVELS) {
            // A level is enabled if at least one output takes it. Without the switch WARNING
            // counts as enabled because of the file, although the console does not show it, and
            // INFO does not.
            bool expected = c.console.count(level) || c.file.count(level);
            std::string line = std::string("enabled ") + levelName(level) + " " + (expected ? "yes" : "no");
            EXPECT_NE(outcome.out.find(line), std::string::npos) << line;
        }
        for (const auto& line : linesOf(file)) {
            if (line.find(" >> lib-") != std::string::npos) {
                // In the file, library lines carry the library's name where the program's own have
                // vorlanLogger.
                EXPECT_NE(line.find("][libtest:"), std::string::npos) << line;
            }
        }
    }
}

TEST_F(LogTest, SecondLoggerCreatesNothingAndKeepsLevels) {
    TempDir other;
    const std::string elsewhere = other.path() + "/log/";
    auto outcome = withLogger(*layout, "root", [&] {
        trelLogger::levelSwitch("f");
        // The path is changed before the second logger is built, so a second setup would show as a
        // new directory. Instead it shares the first one's state: the DEBUG line still lands in
        // the first file, which also proves that the "f" switch is still in force.
        LOG_PATH = elsewhere;
        trelLogger second;
        print("instance " + second.instance);
        trelLogger::write(Level::DEBUG, LogSite{"x.cpp", 1, "f"}, "after second");
    });
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(outcome.out, "instance vorlanLogger\n");
    EXPECT_FALSE(std::filesystem::exists(elsewhere)) << "the second logger created " << elsewhere;
    EXPECT_NE(readFile(layout->logFile).find("after second"), std::string::npos);
}

TEST_F(LogTest, FirstRunHandsTheTreeToTheUserAndKeepsOldLines) {
    auto account = testsupport::accountWithOwnGroup();
    ASSERT_TRUE(account.has_value());
    // An earlier run's tree, owned by someone else: handed back, content kept.
    std::filesystem::create_directories(layout->log);
    testsupport::writeFile(layout->logFile, "earlier line\n", 0640);
    // 65534 is neither root nor the account, so the owner seen afterwards can only come from the
    // setup.
    for (const auto& path : {layout->cache, layout->log, layout->logFile}) ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    auto outcome = withLogger(*layout, account->name, [] {
        trelLogger::write(Level::ERROR, LogSite{"x.cpp", 1, "f"}, "new line");
    });
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    for (const auto& path : {layout->cache, layout->log, layout->logFile}) {
        auto shot = snapshot(path);
        EXPECT_EQ(shot.uid, account->uid) << path;
        EXPECT_EQ(shot.gid, account->gid) << path;
    }
    // The file began with 0640; the setup has to tighten an existing file too, not just create new
    // ones with 0600.
    EXPECT_EQ(snapshot(layout->logFile).mode & 07777, 0600u) << "an older, readable log is closed to others";
    std::string content = readFile(layout->logFile);
    // The old line is still at the very start, so the file was appended to and not emptied.
    EXPECT_EQ(content.rfind("earlier line\n", 0), 0u) << content;
    EXPECT_NE(content.find("new line"), std::string::npos);
    EXPECT_EQ(linesOf(content).size(), 2u);
}

TEST_F(LogTest, FreshTreeLeavesDirectoriesAboveTheCacheToRoot) {
    auto account = testsupport::accountWithOwnGroup();
    ASSERT_TRUE(account.has_value());
    auto outcome = withLogger(*layout, account->name, [] {});
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    // The setup creates .cache on the way but hands over only the program's own directory and what
    // lies in it.
    EXPECT_EQ(snapshot(layout->home + "/.cache").uid, 0u);
    auto logFile = snapshot(layout->logFile);
    EXPECT_EQ(logFile.uid, account->uid);
    EXPECT_EQ(logFile.mode & 07777, 0600u);
    EXPECT_EQ(snapshot(layout->cache).uid, account->uid);
}

TEST_F(LogTest, SetupFailsForAUserWithoutOwnGroup) {
    // The case needs an account whose name is not also a group's; systems that have a group nobody
    // cannot show it.
    if (getgrnam("nobody") != nullptr || getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs nobody without a group nobody";
    auto outcome = withLogger(*layout, "nobody", [] {});
    EXPECT_EQ(outcome.status, SETUP_FAILED);
    EXPECT_NE(outcome.out.find("group"), std::string::npos) << outcome.out;
}

// A root-owned file outside the home that a planted link points at.
struct Victim {
    std::string dir, file;
    // The names repeat those of the real tree, so that a followed link would hit an existing file:
    // with the log directory linked here the log would be dir/vorlan-sase.log, with the cache
    // directory linked it would be dir/log/vorlan-sase.log.
    explicit Victim(const std::string& root) : dir(root + "/outside"), file(dir + "/vorlan-sase.log") {
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/log").c_str(), 0755);
        testsupport::writeFile(file, "precious bytes\n", 0640);
        testsupport::writeFile(dir + "/log/vorlan-sase.log", "more precious bytes\n", 0600);
    }
};

struct PlantCase {
    const char* name;
    // Returns nothing, as the ASSERT macros in the entries require; a failed one leaves only the
    // entry, not the test.
    std::function<void(const Layout&, const Victim&)> plant;
};

const PlantCase PLANT_CASES[] = {
    {"log file is a symbolic link",
     [](const Layout& l, const Victim& v) {
         std::filesystem::create_directories(l.log);
         ASSERT_EQ(symlink(v.file.c_str(), l.logFile.c_str()), 0);
     }},
    {"log file is a hard link",
     [](const Layout& l, const Victim& v) {
         std::filesystem::create_directories(l.log);
         ASSERT_EQ(link(v.file.c_str(), l.logFile.c_str()), 0);
     }},
    {"log directory is a symbolic link",
     [](const Layout& l, const Victim& v) {
         // The parent directories are real in each entry and only the last step is a link, so
         // every level of the path is tried on its own.
         std::filesystem::create_directories(l.cache);
         ASSERT_EQ(symlink(v.dir.c_str(), (l.cache + "log").c_str()), 0);
     }},
    {"cache directory is a symbolic link",
     [](const Layout& l, const Victim& v) {
         std::filesystem::create_directories(l.home + "/.cache");
         ASSERT_EQ(symlink(v.dir.c_str(), (l.home + "/.cache/vorlan-sase").c_str()), 0);
     }},
    {".cache is a symbolic link",
     [](const Layout& l, const Victim& v) {
         ASSERT_EQ(symlink(v.dir.c_str(), (l.home + "/.cache").c_str()), 0);
     }},
};

TEST_F(LogTest, PlantedLinksStopTheSetupAndChangeNothingOutside) {
    auto account = testsupport::accountWithOwnGroup();
    ASSERT_TRUE(account.has_value());
    for (const auto& c : PLANT_CASES) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        Layout caseLayout(caseDir.path());
        mkdir(caseLayout.home.c_str(), 0755);
        Victim victim(caseDir.path());
        c.plant(caseLayout, victim);
        const std::vector<std::string> watched = {victim.dir, victim.file, victim.dir + "/log",
                                                  victim.dir + "/log/vorlan-sase.log"};
        std::vector<testsupport::Snapshot> before;
        // Taken after planting, because the hard link itself already changes the victim's link
        // count.
        for (const auto& path : watched) before.push_back(snapshot(path));

        auto outcome = withLogger(caseLayout, account->name, [] {
            trelLogger::write(Level::CRITICAL, LogSite{"x.cpp", 1, "f"}, "must not land outside");
        });
        // The setup must give up, not carry on without a log file, and everything watched must be
        // as it was.
        EXPECT_EQ(outcome.status, SETUP_FAILED) << outcome.out;
        for (size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(snapshot(watched[i]), before[i]) << watched[i];
    }
}

TEST(FormatLog, FillsPlaceholdersInOrder) {
    struct Case {
        // Placeholders are filled in one pass: an inserted "%s" is not filled again, so "%s%s"
        // with "%s" and "y" gives "%sy". Too few values leave the placeholder standing, spare ones
        // are dropped, and unknown ones such as %x stay as text.
        const char* fmt;
        std::vector<std::string> args;
        // Each control character becomes one "?", also the two-byte \xc2\x9b, which some terminals
        // take as the start of a command. The no-break space \xc2\xa0 shares its first byte but
        // stays, so the check has to look at characters, not bytes.
        const char* expected;
    };
    const Case cases[] = {
        {"a %s b %d c", {"x", "5"}, "a x b 5 c"},
        {"100%% of %s", {"it"}, "100% of it"},
        {"%s%s", {"%s", "y"}, "%sy"},
        {"missing %s and %s", {"one"}, "missing one and %s"},
        {"extra %s", {"one", "two"}, "extra one"},
        {"other %x %", {"one"}, "other %x %"},
        // Inserted values lose their terminal controls; their lines and tabs stay.
        {"name %s.", {"a\x1b]0;x\x07" "b\r\x08" "c\x7f\xc2\x9b" "1m\xc2\xa0\n\td"}, "name a?]0;x?b??c??1m\xc2\xa0\n\td."},
        {"own\ttext\n%s", {"\x1b"}, "own\ttext\n?"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLog(c.fmt, c.args), c.expected) << c.fmt;
}

TEST(LogText, WritesFlagsAsWordsAndNumbersInDecimal) {
    EXPECT_EQ(logText(true), "True");
    EXPECT_EQ(logText(false), "False");
    EXPECT_EQ(logText(-42), "-42");
    EXPECT_EQ(logText(static_cast<unsigned short>(8743)), "8743");
    // A null pointer has to be caught before a std::string is built from it, which would be
    // undefined behaviour.
    EXPECT_EQ(logText(static_cast<const char*>(nullptr)), "None");
    EXPECT_EQ(logText(std::string("as is %s")), "as is %s");
}

}  // namespace
