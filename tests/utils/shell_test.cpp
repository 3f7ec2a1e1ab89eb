/*
 * Checks how programs are run from a shell text or an argument vector, and how their output
 * becomes text. runProgram gives a typed outcome and shellCmdOutput a single string; one table
 * goes through both, so that they stay in step. Most cases run real programs, and one test puts
 * canned results in their place for the length of a scope. Tests that replace standard input or
 * send a signal do so in a child, so the test process keeps its own. The last tests cover trimming
 * and the repair of invalid UTF-8.
 */
#include "utils/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/canned_programs.h"
#include "support/child.h"
#include "support/files.h"
#include "utils/interrupt.h"
#include "utils/rootenv.h"
#include "utils/utf8.h"

using namespace testsupport;

namespace {

// While it lives, programs are looked up in the PATH a run of the program
// has (ROOT_PATH), not in the caller's: a directory there that the caller
// may not enter (root's own, for a plain user started from root's shell)
// would make a missing program a refused one.
class SystemPath {
public:
    SystemPath() {
        // The value is copied, as setenv may invalidate the pointer getenv gave. An unset PATH
        // leaves saved empty, which the destructor tells apart from a PATH set to "".
        if (const char* path = std::getenv("PATH")) saved = path;
        setenv("PATH", ROOT_PATH, 1);
    }
    ~SystemPath() {
        if (saved) setenv("PATH", saved->c_str(), 1);
        else unsetenv("PATH");
    }
    // A copy would restore PATH a second time, perhaps over a later change.
    SystemPath(const SystemPath&) = delete;
    SystemPath& operator=(const SystemPath&) = delete;

private:
    std::optional<std::string> saved;
};

struct ShellCase {
    std::string cmd;
    bool supress;
    std::string expected;
};

TEST(ShellCmdOutput, ResultTextsInShellMode) {
    // Success gives the output as it is; failure puts "ERROR: " before it, unless it is blank,
    // which gives "". Two spaces and an x thus come back with three spaces after the colon. A
    // failure without output reads like a success without output; only runProgram tells them
    // apart.
    const ShellCase cases[] = {
        {"true", false, ""},
        {"printf 'a\\n\\nb  \\n'", false, "a\n\nb  \n"},                   // kept untrimmed
        {"printf '  x \\n'; exit 3", false, "ERROR:   x \n"},               // prefix, nothing trimmed
        {"exit 1", false, ""},
        {"printf ' \\n\\t\\n'; exit 1", false, ""},                         // blank output counts as none
        {"echo out; echo err >&2", false, "out\nerr\n"},                    // merged in order, no prefix
        {"echo out; echo err >&2", true, "out\n"},
        {"echo err >&2; exit 2", true, ""},
        {"echo err >&2; exit 2", false, "ERROR: err\n"},
        {"echo partial; kill -TERM $$", false, "ERROR: partial\n"},        // ended by a signal
        {"no-such-program-h2", false, "ERROR: /bin/bash: line 1: no-such-program-h2: command not found\n"},
        {"no-such-program-h2", true, ""},
        {"pgrep -f no-such-process-h2-zzz >/dev/null", false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shellCmdOutput(c.cmd, c.supress), c.expected) << c.cmd;
}

TEST(ShellCmdOutput, ArgumentVectorReachesTheProgramUninterpreted) {
    // printf repeats its format for each argument, so each comes back followed by a bar, and the
    // empty last one shows as the second of the two closing bars.
    const std::vector<std::string> argv = {"printf", "%s|", "a b", "'quoted'", "\"dq\"", "x;y", "$(id)", "*", ""};
    EXPECT_EQ(shellCmdOutput(argv), "a b|'quoted'|\"dq\"|x;y|$(id)|*||");
}

TEST(ShellCmdOutput, ArgumentVectorResults) {
    // The vector type is spelled out because a bare list of two literals could also be taken for a
    // std::string built from two iterators.
    EXPECT_EQ(shellCmdOutput(std::vector<std::string>{"false"}), "");
    EXPECT_EQ(shellCmdOutput(std::vector<std::string>{"ls", "/no/such/dir-h2"}),
              "ERROR: ls: cannot access '/no/such/dir-h2': No such file or directory\n");
    EXPECT_EQ(shellCmdOutput(std::vector<std::string>{"ls", "/no/such/dir-h2"}, true), "");
    EXPECT_EQ(shellCmdOutput(std::vector<std::string>{"/bin/echo", "-n", "x"}), "x");
}

TEST(ShellCmdOutput, ProgramsThatCannotRunGiveTheCouldNotRunText) {
    SystemPath path;
    TempDir tmp;
    std::string plain = tmp / "not-executable";
    writeFile(plain, "#!/bin/sh\necho hi\n");
    // Without any execute bit the system refuses to run the file even for root, so the case holds
    // for every user.
    chmod(plain.c_str(), 0644);
    const std::string notFound = "ERROR: FileNotFoundError exception occured!!! args = (2, 'No such file or directory')";
    EXPECT_EQ(shellCmdOutput(std::vector<std::string>{"no-such-program-h2", "arg"}), notFound);
    EXPECT_EQ(shellCmdOutput(std::vector<std::string>{"/no/such/program"}), notFound);
    // Suppressing errors drops what a program writes to its standard error, not the text saying
    // that it could not be started.
    EXPECT_EQ(shellCmdOutput(std::vector<std::string>{"/no/such/program"}, true), notFound);
    EXPECT_EQ(shellCmdOutput(std::vector<std::string>{plain}),
              "ERROR: PermissionError exception occured!!! args = (13, 'Permission denied')");
    EXPECT_EQ(shellCmdOutput(std::vector<std::string>{tmp.path()}),
              "ERROR: PermissionError exception occured!!! args = (13, 'Permission denied')");
    // Texts that cannot be handed to the system at all.
    EXPECT_EQ(shellCmdOutput(std::string("echo a\0b", 8)),
              "ERROR: ValueError exception occured!!! args = ('embedded null byte',)");
    EXPECT_EQ(shellCmdOutput(std::vector<std::string>{}),
              "ERROR: IndexError exception occured!!! args = ('list index out of range',)");
}

TEST(ShellCmdOutput, InvalidUtf8IsReplacedNotFatal) {
    // The bytes \377 and \376 can start nothing and are replaced one by one, \342\202 is the
    // cut-off start of a three-byte character and gives a single replacement, and \303\251 is a
    // whole é.
    EXPECT_EQ(shellCmdOutput("printf 'ok\\377\\376-\\342\\202-\\303\\251'"), "ok\uFFFD\uFFFD-\uFFFD-é");
    // The replacement character is not white space, so this output does not count as blank and
    // gets the prefix.
    EXPECT_EQ(shellCmdOutput("printf '\\377'; exit 1"), "ERROR: \uFFFD");
}

TEST(ShellCmdOutput, LongOutputIsReadWhileTheCommandRuns) {
    // More than a pipe buffer holds, so a runner that waits before reading hangs.
    std::string out = shellCmdOutput("head -c 1000000 /dev/zero | tr '\\0' a; echo done >&2");
    // A million letters and the five characters of "done" with its newline; the tail from 999990
    // holds the last ten letters and that line.
    EXPECT_EQ(out.size(), 1000005u);
    EXPECT_EQ(out.substr(999990), "aaaaaaaaaadone\n");
}

// The descriptors the shell holds, listed by the shell itself: a pipeline
// would list the shell's pipes while it builds them.
const char* const OWN_DESCRIPTORS = "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && printf '%s ' \"${f##*/}\"; done; true";

TEST(ShellCmdOutput, TheCommandInheritsNoDescriptorButTheStandardOnes) {
    struct Case {
        const char* name;
        int (*hold)();  // a descriptor without close-on-exec
    } cases[] = {
        {"one the program opened", [] { return open("/dev/null", O_RDONLY); }},
        {"one a runner left open, far up", [] {
             int fd = open("/dev/null", O_RDONLY);
             // A number far above the first free ones, so closing just the lowest few descriptors
             // would not be enough.
             int high = dup2(fd, 251);
             close(fd);
             return high;
         }},
    };
    for (const auto& c : cases) {
        const int fd = c.hold();
        // Below 3 it would be a standard descriptor, which the command is meant to inherit, and
        // the check would prove nothing.
        ASSERT_GE(fd, 3) << c.name;
        // Expanding the pattern opens the directory, and that descriptor is listed too; it is
        // closed again by the time of the -e test, which drops it.
        const std::string fds = shellCmdOutput(OWN_DESCRIPTORS);
        close(fd);
        EXPECT_EQ(fds, "0 1 2 ") << c.name;
    }
}

TEST(ShellCmdOutput, StandardInputIsTheProgramsOwn) {
    ChildOutcome r = runInChild([] {
        int p[2];
        if (pipe(p) != 0 || write(p[1], "from stdin\n", 11) != 11) _exit(90);
        // cat stops at end of file, which comes only when no write end is open any more; with this
        // one open it would wait for good.
        close(p[1]);
        dup2(p[0], 0);
        tellParent(shellCmdOutput(std::vector<std::string>{"cat"}));
    });
    // The first newline is cat's, the second is added by tellParent.
    EXPECT_EQ(r.out, "from stdin\n\n");
}

TEST(ShellCmdOutput, AnInterruptEndsTheCommandAndIsPassedOn) {
    TempDir tmp;
    const std::string pidFile = tmp / "pid";
    ChildOutcome r = runInChild([&] {
        installInterruptHandler();
        // Only this process gets SIGINT: the command must be ended by the runner.
        std::thread([] {
            // The delay gives the shell time to write its pid, which the handler below reads back.
            usleep(300000);
            kill(getpid(), SIGINT);
        }).detach();
        try {
            // exec lets sleep take over the shell's pid, so the number in the file is that of the
            // process that has to end. Without it the check could find the shell gone while sleep
            // lives on.
            shellCmdOutput("echo $$ > " + pidFile + "; exec sleep 30");
        } catch (const KeyboardInterrupt&) {
            pid_t pid = std::stoi(readFile(pidFile));
            // A killed child that nobody waited for is still found by kill with signal 0, so ESRCH
            // proves that it was reaped as well.
            tellParent(kill(pid, 0) == -1 && errno == ESRCH ? "ended and reaped" : "still there");
            _exit(0);
        }
        tellParent("no interrupt");
    });
    EXPECT_EQ(r.out, "ended and reaped\n");
}

TEST(ShellCmdOutput, TracesEntryAndDecodedOutput) {
    std::string out = tracesOf([] {
        shellCmdOutput("printf 'x\\377'");
        shellCmdOutput(std::vector<std::string>{"printf", "it's"}, true);
    });
    // The command is traced as it was given, with its backslash, while the output is traced after
    // invalid bytes were replaced.
    EXPECT_TRUE(hasMessage(out, "Function entry: shellCmd='printf 'x\\377'', useShell=True, supressErrors=False\n"))
        << out;
    EXPECT_TRUE(hasMessage(out, "output =>\nx\uFFFD\n")) << out;
    // A vector is traced as a list in single quotes, with double quotes around an argument that
    // holds an apostrophe.
    EXPECT_TRUE(hasMessage(out, "Function entry: shellCmd='['printf', \"it's\"]', useShell=False, supressErrors=True\n"))
        << out;
    EXPECT_TRUE(hasMessage(out, "output =>\nit's\n")) << out;
}

using Ending = ProcessResult::Ending;

// One program run seen both ways: the typed outcome, and shellCmdOutput's text.
struct OutcomeCase {
    const char* name;
    std::vector<std::string> argv;
    Ending ending;
    // Its meaning follows ending: the exit status, the number of the signal, or the errno of a
    // program that did not start.
    int status;
    // output is what the program wrote, or the reason why it did not start. text is what
    // shellCmdOutput makes of it: the same with or without the prefix, or "" for a blank failure.
    std::string output, text;
};

// Has to stay above OUTCOMES, which copies it: objects of one file are initialized in the order of
// their definition.
const std::string NOT_FOUND = "FileNotFoundError exception occured!!! args = (2, 'No such file or directory')";

const OutcomeCase OUTCOMES[] = {
    {"exit 0 with output", {"/bin/sh", "-c", "printf 'a\\n b \\n'"}, Ending::Exited, 0, "a\n b \n", "a\n b \n"},
    {"exit 0, errors merged", {"/bin/sh", "-c", "echo out; echo err >&2"}, Ending::Exited, 0, "out\nerr\n", "out\nerr\n"},
    {"exit 3 with output", {"/bin/sh", "-c", "printf ' x\\n'; exit 3"}, Ending::Exited, 3, " x\n", "ERROR:  x\n"},
    {"exit 3 blank", {"/bin/sh", "-c", "printf ' \\n\\t'; exit 3"}, Ending::Exited, 3, " \n\t", ""},
    {"killed by a signal", {"/bin/sh", "-c", "printf partial; kill -KILL $$"}, Ending::Signalled, SIGKILL, "partial",
     "ERROR: partial"},
    {"killed, blank", {"/bin/sh", "-c", "kill -TERM $$"}, Ending::Signalled, SIGTERM, "", ""},
    {"invalid UTF-8", {"printf", "ok\\377"}, Ending::Exited, 0, "ok\uFFFD", "ok\uFFFD"},
    {"program not found", {"/no/such/program"}, Ending::NotStarted, ENOENT, NOT_FOUND, "ERROR: " + NOT_FOUND},
    {"program not found in PATH", {"no-such-program-h2"}, Ending::NotStarted, ENOENT, NOT_FOUND, "ERROR: " + NOT_FOUND},
    {"no argument vector", {}, Ending::NotStarted, EINVAL,
     "IndexError exception occured!!! args = ('list index out of range',)",
     "ERROR: IndexError exception occured!!! args = ('list index out of range',)"},
};

TEST(RunProgram, TypedOutcomesAndTheirResultTexts) {
    SystemPath path;
    for (const auto& c : OUTCOMES) {
        const ProcessResult r = runProgram(c.argv);
        EXPECT_EQ(r.ending, c.ending) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.output, c.output) << c.name;
        // Only an exit with 0 is a success; a signal or a failed start is none, whatever its
        // number.
        EXPECT_EQ(r.succeeded(), c.ending == Ending::Exited && c.status == 0) << c.name;
        // This runs the program a second time, so a case in the table must give the same result
        // twice.
        EXPECT_EQ(shellCmdOutput(c.argv), c.text) << c.name;
    }
}

TEST(RunProgram, SuppressedErrorsAreLeftOut) {
    const ProcessResult r = runProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 2"}, true);
    EXPECT_EQ(r.ending, Ending::Exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "out\n");
}

TEST(ScopedProgramRunner, CannedResultsReachBothWaysAndTheRunsAreRecorded) {
    {
        // The results are handed out in order, one for each run, whichever of the two functions
        // starts it and whatever the arguments are.
        CannedPrograms programs({{Ending::Exited, 3, "canned\n"},
                                 {Ending::Signalled, SIGKILL, " \n"},
                                 {Ending::NotStarted, ENOENT, NOT_FOUND}});
        const ProcessResult first = runProgram({"/usr/sbin/tool", "--version"}, true);
        EXPECT_EQ(first.ending, Ending::Exited);
        EXPECT_EQ(first.output, "canned\n");
        // Takes the second result: ended by a signal with only white space, which is a blank
        // failure and gives "".
        EXPECT_EQ(shellCmdOutput("tool | head"), "");
        EXPECT_EQ(shellCmdOutput(std::vector<std::string>{"tool"}), "ERROR: " + NOT_FOUND);
        const auto runs = programs.runs();
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"/usr/sbin/tool", "--version"}));
        EXPECT_TRUE(runs[0].suppressErrors);
        // A shell text reaches the runner as a vector for bash, so replacing the runner covers
        // both kinds of call.
        EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"/bin/bash", "-c", "tool | head"}));
        EXPECT_FALSE(runs[1].suppressErrors);
        EXPECT_EQ(runs[2].argv, std::vector<std::string>{"tool"});
    }
    // Outside the scope the replacement is gone, and a real program must answer again.
    EXPECT_EQ(runProgram({"/bin/echo", "real"}).output, "real\n") << "the system's runner is not back";
}

TEST(Trim, StripsAsciiWhiteSpaceAtBothEnds) {
    // Only the ends are stripped, the inner space stays; vertical tab and form feed count as white
    // space too.
    EXPECT_EQ(trim(" \t\r\n a b \n\v\f"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("x"), "x");
}

// A start that could still have become a character is replaced as a whole, so E2 82 gives one
// replacement. After ED a byte A0 is never allowed, so the start ends at once and each of the
// three bytes is replaced alone; F4 90 80 80 gives four in the same way.
TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "é€😀"},
        {"\xff", "\uFFFD"},
        {"\xe2\x82", "\uFFFD"},          // truncated sequence: one replacement
        {"\xe2\x82x", "\uFFFDx"},
        {"\xc0\xaf", "\uFFFD\uFFFD"},    // overlong form
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replaceInvalidUtf8(c.in), c.out);
        // Valid text is exactly what the replacement leaves unchanged, so the same table checks
        // both functions.
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
    }
}

}  // namespace
