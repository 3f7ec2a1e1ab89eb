#include "utils/processes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "support/child.h"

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
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

bool holds(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

TEST(ProcessesNamed, NameAndWholeArgumentMustBothMatch) {
    const std::string token = "vsase-token-" + std::to_string(getpid());
    Started wanted({"sh", "-c", "sleep 100; :", "sh", token});
    Started wordInsideAnArgument({"sh", "-c", "sleep 100; : " + token});
    Started longerArgument({"sh", "-c", "sleep 100; :", "sh", token + "0"});
    Started otherProgram({"python3", "-c", "import time; time.sleep(100)", token});
    Started onlyTheProgramName({"sh", "-c", "sleep 100; :", "sh"});

    const auto found = processesNamed("sh", token);
    EXPECT_TRUE(holds(found, wanted.pid()));
    for (pid_t other : {wordInsideAnArgument.pid(), longerArgument.pid(), otherProgram.pid(), onlyTheProgramName.pid()})
        EXPECT_FALSE(holds(found, other)) << other;
    EXPECT_EQ(processesNamed("python3", token), std::vector<pid_t>{otherProgram.pid()});
}

TEST(ProcessArguments, TheArgumentVectorOrNothing) {
    Started p({"sh", "-c", "sleep 100; :", "a b", "", "last one"});
    EXPECT_EQ(processArguments(p.pid()), (std::vector<std::string>{"sh", "-c", "sleep 100; :", "a b", "", "last one"}));
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    EXPECT_TRUE(processArguments(gone).empty());
}

TEST(SignalEach, SignalsEachProcessAndNeverAGroup) {
    Started a({"sleep", "100"}), b({"sleep", "100"});
    signalEach({a.pid(), b.pid()}, SIGTERM);
    for (pid_t pid : {a.pid(), b.pid()}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
    // Process id 0 would name the caller's own group: it is passed over.
    ChildOutcome r = runInChild([] {
        setsid();
        signal(SIGUSR1, [](int) { tellParent("signalled"); });
        signalEach({0}, SIGUSR1);
        tellParent("done");
    });
    EXPECT_EQ(r.out, "done\n");
}

}  // namespace
