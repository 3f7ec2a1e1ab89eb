#include "utils/processlock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include "support/child.h"
#include "support/files.h"

using namespace testsupport;

namespace {

std::string uniqueName(const std::string& what) {
    static int n = 0;
    return "vsase-h2-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Root's runs leave their lock directory under /run: remove this run's.
class LockDirectories : public ::testing::Environment {
public:
    void TearDown() override {
        const std::string mark = "-" + std::to_string(getpid()) + "-";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/run", ec)) {
            const std::string name = entry.path().filename();
            if (name.rfind("vsase-h2-", 0) == 0 && name.find(mark) != std::string::npos)
                std::filesystem::remove_all(entry.path(), ec);
        }
    }
};
const auto* const lockDirectories = ::testing::AddGlobalTestEnvironment(new LockDirectories);

// A process that takes the lock and then waits to be killed.
std::unique_ptr<Child> startHolder(const std::string& name, bool killRunning = false) {
    auto holder = std::make_unique<Child>([=] {
        getProcessLock(name, false, killRunning);
        tellParent("holding");
        for (;;) pause();
    });
    EXPECT_EQ(holder->readLine(), "holding");
    return holder;
}

// Outcome of a second process asking for the lock; status 7 means it got it.
ChildOutcome askForLock(const std::string& name, bool block = false, bool killRunning = false, int timeout = 300) {
    return runInChild([=] {
        getProcessLock(name, block, killRunning, timeout);
        _exit(7);
    });
}

bool boundInKernel(const std::string& name) {
    // The abstract name shows as "@name"; a name bound with a trailing NUL
    // would show as "@name@".
    std::string table = readFile("/proc/net/unix");
    return table.find(" @" + name + "\n") != std::string::npos;
}

TEST(GetProcessLock, SecondInstanceIsRefusedWhileTheFirstRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "the lock's root side (under /run) needs root";
    const std::string name = uniqueName("second");
    auto holder = startHolder(name);
    EXPECT_TRUE(boundInKernel(name));
    ChildOutcome second = askForLock(name);
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "One instance of " + name + " already running, exiting ...\n");
    EXPECT_FALSE(std::filesystem::exists("/run/" + name + ".pid"));
    // Root's lock file: in a directory that no other user may enter.
    struct stat dir {}, file {};
    ASSERT_EQ(lstat(("/run/" + name).c_str(), &dir), 0);
    ASSERT_EQ(lstat(("/run/" + name + "/lock").c_str(), &file), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode) && dir.st_uid == 0 && (dir.st_mode & 07777) == 0700);
    EXPECT_TRUE(S_ISREG(file.st_mode) && file.st_uid == 0 && (file.st_mode & 07777) == 0600);

    holder->killAndFinish(SIGKILL);
    EXPECT_EQ(askForLock(name).status, 7);  // free at once after a SIGKILL
}

// Runs fn in a child that has given up root first, as any local user's process.
std::unique_ptr<Child> startUnprivileged(const std::function<void()>& fn) {
    auto child = std::make_unique<Child>([=] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(92);
        fn();
    });
    return child;
}

TEST(GetProcessLock, AnUnprivilegedSquatterBlocksNoRootRun) {
    if (geteuid() != 0) GTEST_SKIP() << "the lock's root side (under /run) needs root";
    const std::string name = uniqueName("squat");
    // The squatter binds the name the way any process could, without the lock call.
    auto squatter = startUnprivileged([=] {
        int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        tellParent(bind(sock, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? "bound" : "not bound");
        for (;;) pause();
    });
    ASSERT_EQ(squatter->readLine(), "bound");
    ASSERT_EQ(geteuid(), 0u) << "the lock's root side needs a root test run";
    auto holder = startHolder(name);  // not blocked by the squatter
    // ...and a second root instance is still refused, with the same words.
    ChildOutcome second = askForLock(name);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "One instance of " + name + " already running, exiting ...\n");
}

TEST(GetProcessLock, AnUnprivilegedRunIsRefusedWhileARootRunHoldsTheLock) {
    if (geteuid() != 0) GTEST_SKIP() << "the lock's root side (under /run) needs root";
    const std::string name = uniqueName("hint");
    auto holder = startHolder(name);
    auto user = startUnprivileged([=] {
        getProcessLock(name);
        _exit(7);
    });
    ChildOutcome r = user->finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "One instance of " + name + " already running, exiting ...\n");
}

TEST(GetProcessLock, ALockDirectoryOthersMayEnterIsAFailureNotAnInstance) {
    if (geteuid() != 0) GTEST_SKIP() << "the lock's root side (under /run) needs root";
    const std::string name = uniqueName("opendir");
    ASSERT_EQ(mkdir(("/run/" + name).c_str(), 0755), 0);
    ASSERT_EQ(chmod(("/run/" + name).c_str(), 0755), 0);
    ChildOutcome r = runInChild([=] {
        try {
            getProcessLock(name);
            tellParent("locked");
        } catch (const Failure& e) {
            tellParent(e.what());
        }
    });
    EXPECT_EQ(r.out, "/run/" + name + " is not a directory of root's alone\n");
}

TEST(GetProcessLock, Traces) {
    const std::string name = uniqueName("trace");
    std::string first = tracesOf([&] { getProcessLock(name); });
    EXPECT_TRUE(hasMessage(first, "Function entry: processName=" + name + "\n")) << first;
    EXPECT_TRUE(hasMessage(first, "Lock obtained for process " + name + ".\n")) << first;

    auto holder = startHolder(name);
    std::string second = tracesOf([&] { getProcessLock(name); });
    EXPECT_TRUE(hasMessage(second, "[Errno 98] Address already in use\n")) << second;
    EXPECT_TRUE(hasMessage(second, "One instance of process " + name + " already running, exiting ...\n")) << second;
}

TEST(GetProcessLock, AChildProgramDoesNotKeepTheLock) {
    const std::string name = uniqueName("child");
    auto holder = std::make_unique<Child>([=] {
        getProcessLock(name);
        // A plain fork and exec, as a daemon would be started: only the
        // close-on-exec flag keeps the socket out of it.
        int execed[2];
        if (pipe2(execed, O_CLOEXEC) != 0) _exit(98);
        pid_t pid = fork();
        if (pid == 0) {
            int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, 1);  // the test reads our output until its end
            execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until its exec the forked child holds every descriptor, the lock's
        // among them: the end of the pipe, closed by the exec, says it is done.
        ::close(execed[1]);
        char c;
        while (::read(execed[0], &c, 1) > 0) {
        }
        tellParent(std::to_string(pid));
        for (;;) pause();
    });
    pid_t sleeper = std::stoi(holder->readLine());
    holder->killAndFinish(SIGKILL);
    ASSERT_EQ(kill(sleeper, 0), 0);  // the program lives on
    EXPECT_EQ(askForLock(name).status, 7);
    kill(sleeper, SIGKILL);
}

TEST(GetProcessLock, NamesOfUpTo107BytesCanBeBound) {
    const std::string base = uniqueName("len");
    const std::string fits = base + std::string(107 - base.size(), 'x');
    EXPECT_EQ(askForLock(fits).status, 7);

    ChildOutcome tooLong = askForLock(fits + "y");
    EXPECT_EQ(tooLong.status, 0);
    EXPECT_EQ(tooLong.out, "One instance of " + fits + "y already running, exiting ...\n");
}

TEST(GetProcessLock, BlockingWaitGetsTheLockWhenTheHolderEnds) {
    const std::string name = uniqueName("wait");
    auto holder = startHolder(name);
    Child waiter([=] {
        getProcessLock(name, true);
        _exit(7);
    });
    EXPECT_EQ(waiter.readLine(), "One instance of " + name + " already running, waiting ...");
    holder->killAndFinish(SIGTERM);
    ChildOutcome r = waiter.finish();
    EXPECT_EQ(r.status, 7);
}

TEST(GetProcessLock, BlockingWaitTimesOutOnceTheWholeSecondsExceedTheLimit) {
    const std::string name = uniqueName("timeout");
    auto holder = startHolder(name);
    ChildOutcome r = askForLock(name, true, false, 1);
    EXPECT_EQ(r.status, 1);
    // 0.2 s steps summed in double precision pass 1 whole second at the 11th.
    std::string line = "One instance of " + name + " already running, waiting ...\n", expected;
    for (int i = 0; i < 11; ++i) expected += line;
    EXPECT_EQ(r.out, expected);
}

TEST(GetProcessLock, KillRunningEndsTheHolderNamedInThePidFile) {
    if (geteuid() != 0) GTEST_SKIP() << "the lock's root side (under /run) needs root";
    const std::string name = uniqueName("kill");
    const std::string pidFile = "/run/" + name + ".pid";
    auto holder = startHolder(name, true);
    EXPECT_EQ(readFile(pidFile), std::to_string(holder->pid()));

    ChildOutcome r = runInChild([=] {
        getProcessLock(name, true, true, 0);
        tellParent(readFile(pidFile) == std::to_string(getpid()) ? "own pid written" : "wrong pid file");
        std::exit(7);
    });
    EXPECT_EQ(r.status, 7);
    // One or more waiting lines (until the holder is gone), then the winner's.
    const std::string waiting = "One instance of " + name + " already running, waiting ...\n";
    ASSERT_GT(r.out.size(), waiting.size());
    EXPECT_EQ(r.out.substr(0, waiting.size()), waiting);
    EXPECT_EQ(r.out.substr(r.out.rfind(waiting) + waiting.size()), "own pid written\n");
    ChildOutcome ended = holder->finish();
    EXPECT_FALSE(ended.exited);
    EXPECT_EQ(ended.status, SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(pidFile));  // removed when the winner exited
}

// 0 is the caller's process group and 4294967295, narrowed to a pid, -1:
// every process. The asking run works in a PID namespace of its own, beside
// a sentinel process: a signal sent to such a number would reach the
// sentinel there, and nothing outside.
TEST(GetProcessLock, APidFileThatNamesNoSingleProcessIsRefusedBeforeAnySignal) {
    if (geteuid() != 0) GTEST_SKIP() << "the lock's root side (under /run) and a PID namespace need root";
    enum { REFUSED = 10, ENDED = 11, GOT_THE_LOCK = 12, SENTINEL_GONE = 20 };
    for (const std::string text : {"0", "4294967295", "4294967297", "18446744073709551616"}) {
        const std::string name = uniqueName("kill-range");
        auto holder = startHolder(name);
        writeFile("/run/" + name + ".pid", text);
        ChildOutcome r = runInChild([&] {
            if (unshare(CLONE_NEWPID) != 0) return 97;
            const pid_t init = fork();
            if (init == 0) {
                setpgid(0, 0);
                const pid_t sentinel = fork();
                if (sentinel == 0) for (;;) pause();
                int code = GOT_THE_LOCK;
                try {
                    getProcessLock(name, true, true, 1);
                } catch (const Failure&) {
                    code = REFUSED;
                } catch (const EndOfRun&) {
                    code = ENDED;
                }
                const bool alive = waitpid(sentinel, nullptr, WNOHANG) == 0;
                kill(sentinel, SIGKILL);
                waitpid(sentinel, nullptr, 0);
                _exit(alive ? code : SENTINEL_GONE + code);
            }
            int status = 0;
            waitpid(init, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 50;
        });
        EXPECT_TRUE(r.exited) << text;
        EXPECT_EQ(r.status, REFUSED) << text;
        EXPECT_EQ(waitpid(holder->pid(), nullptr, WNOHANG), 0) << text;  // still running
    }
}

TEST(GetProcessLock, PidFileIsRemovedAtExit) {
    if (geteuid() != 0) GTEST_SKIP() << "the lock's root side (under /run) needs root";
    const std::string name = uniqueName("pidfile");
    ChildOutcome r = runInChild([=] {
        getProcessLock(name, false, true);
        tellParent(std::filesystem::exists("/run/" + name + ".pid") ? "written" : "missing");
        std::exit(0);
    });
    EXPECT_EQ(r.out, "written\n");
    EXPECT_FALSE(std::filesystem::exists("/run/" + name + ".pid"));
}

}  // namespace

// A process that stays (the watcher) gives the lock up between its actions
// and takes it again, waiting while another run holds it.
TEST(GetProcessLock, ReleasedLockServesOtherRunsAndIsRetakenAfterThem) {
    const std::string name = uniqueName("release");
    TempDir dir;
    const std::string go = dir / "go";
    Child stayer([=] {
        getProcessLock(name);
        releaseProcessLock();
        tellParent("released");
        while (!std::filesystem::exists(go)) usleep(10000);
        retakeProcessLock(name);
        tellParent("retaken");
        for (;;) pause();
    });
    ASSERT_EQ(stayer.readLine(), "released");
    EXPECT_EQ(askForLock(name).status, 7);  // free for another run
    auto other = startHolder(name);
    std::ofstream(go).close();
    usleep(300000);
    other->killAndFinish(SIGKILL);
    EXPECT_EQ(stayer.readLine(), "retaken");
    EXPECT_EQ(askForLock(name).status, 0);  // held again
}
