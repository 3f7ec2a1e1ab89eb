#include "utils/processlock.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/safefile.h"
#include "utils/shell.h"

namespace {

constexpr double WAIT_SEC = 0.2;
constexpr double STILL_WAITING_EVERY = 30.0;  // seconds between the notices of a long wait

// Held, never closed, for the life of the process; the kernel frees the
// abstract name however the process ends.
int processLock = -1;
bool hintBound = false;
// Root's runs lock a file that only root can open, so no other user can hold
// them off; the abstract name, which anybody can bind, is then only a hint
// for unprivileged runs. Open for the life of the process, close-on-exec.
int lockFileFd = -1;

std::string pidFile;
pid_t pidFileWriter = 0;  // a forked child inherits pidFile but did not write it

void removePidFile() {
    if (pidFileWriter != 0 && pidFileWriter == getpid()) safeRemove(pidFile);
}

std::string errnoText(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

// Binds the abstract name; returns "" on success or the failure's text, with
// *inUse telling whether another socket holds the name.
std::string bindName(int sock, const std::string& name, bool* inUse) {
    *inUse = false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof addr.sun_path) return "AF_UNIX path too long";
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), len) == 0) return "";
    *inUse = errno == EADDRINUSE;
    return errnoText(errno);
}

// Opens "/run/" + name + "/lock" in a directory that is root's alone. A
// directory or file that cannot be made so is a failure, not a running instance.
int openLockFile(const std::string& name) {
    const std::string dir = "/run/" + name;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure("Cannot create " + dir + ": " + errnoText(errno));
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) throw Failure("Cannot open " + dir + ": " + errnoText(errno));
    struct stat st {};
    if (fstat(dirFd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        ::close(dirFd);
        throw Failure(dir + " is not a directory of root's alone");
    }
    int fd = openat(dirFd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = errno;
    ::close(dirFd);
    if (fd < 0) throw Failure("Cannot open " + dir + "/lock: " + errnoText(err));
    return fd;
}

// One attempt at the lock; returns "" when this process holds it, or the
// failure's text.
std::string tryLock(const std::string& name) {
    bool inUse = false;
    if (!hintBound) {
        std::string failure = bindName(processLock, name, &inUse);
        hintBound = failure.empty();
        if (geteuid() != 0 || (!hintBound && !inUse)) return failure;
        if (!hintBound) LOG_DEBUG(failure);
    }
    if (geteuid() != 0) return "";
    if (lockFileFd < 0) lockFileFd = openLockFile(name);
    if (flock(lockFileFd, LOCK_EX | LOCK_NB) == 0) return "";
    return errnoText(errno);
}

void killRunningInstance() {
    const pid_t pid = pidInFile(safeReadFile(pidFile));
    // A holder that is already gone frees the name by itself.
    if (kill(pid, SIGTERM) != 0 && errno != ESRCH) throw Failure("[Errno " + std::to_string(errno) + "] " + std::strerror(errno));
}

}  // namespace

pid_t pidInFile(const std::string& content) {
    const std::string text = trim(content);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw Failure("invalid literal for int() with base 10: '" + text + "'");
    // 0 would signal this process's group, and a number beyond pid_t (such
    // as 4294967295, -1 once narrowed) every process there is.
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || number == 0 || number > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()))
        throw Failure("A pid file holding " + text + " names no single process");
    return static_cast<pid_t>(number);
}

void getProcessLock(const std::string& processName, bool block, bool killRunning, int timeout, bool quiet) {
    pidFile = "/run/" + processName + ".pid";
    double waited = 0;
    LOG_DEBUG("Function entry: processName=%s", processName);

    hintBound = false;
    lockFileFd = -1;  // a lock taken before under another name stays held
    processLock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (processLock < 0) throw Failure(std::string("Cannot create the lock socket: ") + std::strerror(errno));
    static bool registered = false;
    // The watchdog ends a run with quick_exit: the pid file goes then too.
    if (!registered) registered = std::atexit(removePidFile) == 0 && std::at_quick_exit(removePidFile) == 0;

    const std::string word = block ? "waiting" : "exiting";
    for (;;) {
        std::string failure = tryLock(processName);
        if (failure.empty()) break;
        LOG_DEBUG(failure);
        LOG_DEBUG("One instance of process %s already running, %s ...", processName, word);
        if (!quiet) print("One instance of " + processName + " already running, " + word + " ...");
        if (!block) throw EndOfRun{0};
        interruptibleSleep(WAIT_SEC);
        if (killRunning && waited == 0 && pathExists(pidFile)) killRunningInstance();
        if (timeout != 0) {
            waited += WAIT_SEC;
            if (std::floor(waited) > timeout) {
                LOG_WARNING("Timed-out waiting for another instance of process %s to finish. Exiting!",
                            processName);
                throw EndOfRun{1};
            }
        }
    }
    LOG_DEBUG("Lock obtained for process %s.", processName);
    if (killRunning) {
        safeWriteFile(pidFile, std::to_string(getpid()), 0644);
        pidFileWriter = getpid();
    }
}

void releaseProcessLock() {
    if (processLock >= 0) ::close(processLock);
    processLock = -1;
    hintBound = false;
    if (lockFileFd >= 0) flock(lockFileFd, LOCK_UN);
    LOG_DEBUG("Lock given up");
}

void retakeProcessLock(const std::string& processName, const std::function<void()>& stillWaiting) {
    if (processLock < 0) processLock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (processLock < 0) throw Failure(std::string("Cannot create the lock socket: ") + std::strerror(errno));
    // Counted in steps, not summed in seconds: the steps add up exactly.
    const int stepsPerNotice = static_cast<int>(std::lround(STILL_WAITING_EVERY / WAIT_SEC));
    int steps = 0;
    for (std::string failure = tryLock(processName); !failure.empty(); failure = tryLock(processName)) {
        interruptibleSleep(WAIT_SEC);
        if (++steps % stepsPerNotice == 0 && stillWaiting) stillWaiting();
    }
    LOG_DEBUG("Lock obtained again for process %s.", processName);
}
