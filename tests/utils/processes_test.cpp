/*
 * Checks the search for processes by name, the facts read about one process, and the handle that
 * signals it. Several tests start real programs through Started, which waits up to about five
 * seconds for the program's command line to appear, so that a test can query it by pid right away.
 * The comparison of program paths is tested on plain strings and then on a program file replaced
 * during its run.
 */
#include "utils/processes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "support/child.h"
#include "support/files.h"

using namespace testsupport;

namespace {

// A program this test starts and ends, by its pid, with what it started: the
// whole process group it leads. A "sleep" left behind would hold the test's
// output open, and the test runner would wait for it to end.
class Started {
public:
    explicit Started(std::vector<std::string> argv) {
        pid_ = fork();
        if (pid_ == 0) {
            // Makes the child the leader of a group whose id is its own pid, which the destructor
            // relies on to reach the program's children too.
            setpgid(0, 0);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        // The scan reads the command line the program runs with: wait for the exec.
        for (int i = 0; i < 500 && processArguments(pid_) != argv; ++i) usleep(10000);
    }
    ~Started() {
        // The minus sign addresses the whole group; the wait below then reaps the program itself,
        // the one direct child.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

std::vector<pid_t> pidsOf(const std::vector<FoundProcess>& found) {
    std::vector<pid_t> pids;
    for (const auto& f : found) pids.push_back(f.facts.pid);
    return pids;
}

bool holds(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// The search skips the program name, so the arguments must not be empty: begin() + 1 needs at
// least one element.
bool hasArgument(const ProcessFacts& facts, const std::string& argument) {
    return std::find(facts.arguments.begin() + 1, facts.arguments.end(), argument) != facts.arguments.end();
}

TEST(ProcessesNamed, TheNameAndWhatTheCallerWantsMustBothMatch) {
    const std::string token = "vsase-token-" + std::to_string(getpid());
    // The ":" after sleep gives the shell something left to do, so it stays as sh instead of
    // letting sleep take its place. The word after the script becomes $0 and the token $1, an
    // argument of its own.
    Started wanted({"sh", "-c", "sleep 100; :", "sh", token});
    Started wordInsideAnArgument({"sh", "-c", "sleep 100; : " + token});
    Started longerArgument({"sh", "-c", "sleep 100; :", "sh", token + "0"});
    Started otherProgram({"python3", "-c", "import time; time.sleep(100)", token});
    Started onlyTheProgramName({"sh", "-c", "sleep 100; :", "sh"});

    const auto withToken = [&](const ProcessFacts& f) { return hasArgument(f, token); };
    const auto found = processesNamed("sh", withToken);
    EXPECT_TRUE(holds(pidsOf(found), wanted.pid()));
    for (pid_t other : {wordInsideAnArgument.pid(), longerArgument.pid(), otherProgram.pid(), onlyTheProgramName.pid()})
        EXPECT_FALSE(holds(pidsOf(found), other)) << other;
    // The python3 process has the token as well, so only its name kept it out of the search above.
    EXPECT_EQ(pidsOf(processesNamed("python3", withToken)), std::vector<pid_t>{otherProgram.pid()});
}

TEST(ProcessFacts, OwnerProgramAndArguments) {
    Started p({"sleep", "100"});
    const ProcessFacts facts = processFacts(HeldProcess(p.pid()));
    EXPECT_EQ(facts.pid, p.pid());
    EXPECT_EQ(facts.realUid, getuid());
    EXPECT_EQ(facts.effectiveUid, geteuid());
    // readlink writes no closing NUL; the zeroed array, filled to one byte short of its size,
    // supplies it.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_NE(facts.executable, self) << "the child's program, not this test's";
    EXPECT_EQ(facts.executable.substr(facts.executable.rfind('/') + 1), "sleep");
    EXPECT_EQ(facts.arguments, (std::vector<std::string>{"sleep", "100"}));
}

TEST(ProcessArguments, TheArgumentVectorOrNothing) {
    // The blank in "a b" and the empty argument would both be lost if the command line were split
    // at blanks instead of at its NULs.
    Started p({"sh", "-c", "sleep 100; :", "a b", "", "last one"});
    EXPECT_EQ(processArguments(p.pid()), (std::vector<std::string>{"sh", "-c", "sleep 100; :", "a b", "", "last one"}));
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    EXPECT_TRUE(processArguments(gone).empty());
}

TEST(SameProgramFile, TheSameNameAlsoOnceTheFileIsGone) {
    struct Row {
        std::string a, b;
        bool same;
    };
    // One " (deleted)" at the end of either path is ignored, but a second one makes the names
    // differ. An empty or relative path matches nothing, not even itself.
    const Row rows[] = {
        {"/usr/sbin/openvpn", "/usr/sbin/openvpn", true},
        {"/usr/sbin/openvpn (deleted)", "/usr/sbin/openvpn", true},
        {"/usr/bin/vorlan-sase", "/usr/bin/vorlan-sase (deleted)", true},
        {"/usr/sbin/openvpn", "/usr/local/sbin/openvpn", false},
        {"/usr/sbin/openvpn2", "/usr/sbin/openvpn", false},
        {"/usr/sbin/openvpn (deleted) (deleted)", "/usr/sbin/openvpn", false},
        {"", "", false},
        {" (deleted)", " (deleted)", false},
        {"sleeper", "sleeper", false},
    };
    for (const auto& r : rows) EXPECT_EQ(sameProgramFile(r.a, r.b), r.same) << r.a << " | " << r.b;
}

// An upgrade renames a new file over the program while an old run goes on.
TEST(SameProgramFile, ARunWhoseFileWasReplacedStillRunsThatProgram) {
    TempDir dir;
    const std::string program = dir / "sleeper";
    std::filesystem::copy_file("/bin/sleep", program);
    Started old({program, "100"});
    const HeldProcess held(old.pid());
    EXPECT_EQ(processFacts(held).executable, program);

    std::filesystem::copy_file("/bin/sleep", dir / "sleeper.new");
    // The rename puts the new file under the name while the old run keeps the old file, whose path
    // the kernel now shows with " (deleted)" added.
    ASSERT_EQ(std::rename((dir / "sleeper.new").c_str(), program.c_str()), 0);
    const std::string replaced = processFacts(held).executable;
    EXPECT_NE(replaced, program) << "the kernel marks the replaced file";
    EXPECT_TRUE(sameProgramFile(replaced, program));
    EXPECT_FALSE(sameProgramFile(replaced, dir / "other"));
}

TEST(HeldProcess, SignalsTheHeldProcessAndNeverAGroup) {
    Started a({"sleep", "100"}), b({"sleep", "100"});
    for (pid_t pid : {a.pid(), b.pid()}) {
        const HeldProcess held(pid);
        EXPECT_TRUE(held.alive());
        EXPECT_TRUE(held.signal(SIGTERM));
        int status = 0;
        // A killed process keeps its pid until it is reaped, so the checks below need this wait
        // first.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        // Reaped: its id may name another process now, the handle none.
        EXPECT_FALSE(held.alive());
        EXPECT_FALSE(held.signal(SIGTERM));
        EXPECT_TRUE(processFacts(held).arguments.empty());
    }
    // Process id 0 would name the caller's own group: it is never held.
    ChildOutcome r = runInChild([] {
        // In a session and group of its own, the child alone would get a signal sent to its group,
        // not the test runner.
        setsid();
        signal(SIGUSR1, [](int) { tellParent("signalled"); });
        // If this reached the group, the handler would report "signalled" ahead of "done" and the
        // comparison below would fail.
        HeldProcess(0).signal(SIGUSR1);
        HeldProcess(-1).signal(SIGUSR1);
        tellParent("done");
    });
    EXPECT_EQ(r.out, "done\n");
}

}  // namespace
