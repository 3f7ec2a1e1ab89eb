#include "utils/shell.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/user.h"
#include "utils/utf8.h"

extern char** environ;

namespace {

constexpr int POLL_MS = 100;
// A command that ignores SIGTERM after an interrupt gets this long before SIGKILL.
constexpr int TERM_GRACE_MS = 2000;

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isBlank(const std::string& s) {
    for (char c : s)
        if (!isAsciiSpace(c)) return false;
    return true;
}

// A text as a quoted literal, the way argument lists appear in traces.
std::string quoted(const std::string& s) {
    char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        if (c == '\\' || c == q) out += '\\';
        out += c;
    }
    return out + q;
}

std::string listText(const std::vector<std::string>& argv) {
    std::string out = "[";
    for (size_t i = 0; i < argv.size(); ++i) out += (i ? ", " : "") + quoted(argv[i]);
    return out + "]";
}

ProcessResult notStarted(int err, const std::string& kind, const std::string& details) {
    return {ProcessResult::Ending::NotStarted, err, kind + " exception occured!!! args = " + details};
}

ProcessResult startFailure(int err) {
    const char* kind = err == ENOENT                  ? "FileNotFoundError"
                       : (err == EACCES || err == EPERM) ? "PermissionError"
                                                         : "OSError";
    return notStarted(err, kind, "(" + std::to_string(err) + ", '" + std::strerror(err) + "')");
}

// Moves fd above the standard descriptors so that the child's dup2 onto 1
// and 2 can never clobber it.
int highFd(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

struct Pipe {
    int r = -1, w = -1;
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

// Starts argv with stdout (and stderr unless suppressed) on the pipe. Every
// other descriptor of ours stays out of the child. Returns 0 or an errno.
int spawn(const std::vector<std::string>& argv, int outFd, bool supressErrors, pid_t* pid) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (!supressErrors)
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    else if (DEVNULL >= 0)
        posix_spawn_file_actions_adddup2(&actions, DEVNULL, 2);
    else  // support library not loaded (tools, tests)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Only 0, 1 and 2 reach the program, whatever this process holds or was
    // left by its caller (close_range in the child): no start without that.
    if (int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return err;
    }
    // The child starts with nothing blocked and with default dispositions for
    // the signals we handle or ignore ourselves.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGPIPE, SIGTERM, SIGALRM, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    int err = posix_spawnp(pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return err;
}

bool reap(pid_t pid, int* status, bool block) {
    for (;;) {
        pid_t r = waitpid(pid, status, block ? 0 : WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) {
            *status = 0;
            return true;  // not our child any more: nothing left to wait for
        }
    }
}

[[noreturn]] void endForInterrupt(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    for (int waited = 0; !reap(pid, &status, false); waited += 10) {
        if (waited == TERM_GRACE_MS) kill(pid, SIGKILL);
        poll(nullptr, 0, 10);
    }
    checkInterrupt();
    throw KeyboardInterrupt{};
}

// Waits for the pipe to become readable; returns false after a timeout.
bool waitReadable(int fd, pid_t pid) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, POLL_MS);
    if (interruptPending()) endForInterrupt(pid);
    return r > 0 || (r < 0 && errno != EINTR);  // let read() report a real error
}

void waitForExit(pid_t pid, int* status) {
    // Poll a pid descriptor so an interrupt is noticed even when SIGINT went
    // to another thread; without one, fall back to short sleeps.
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    while (!reap(pid, status, false)) {
        if (pidFd >= 0) {
            pollfd p{pidFd, POLLIN, 0};
            poll(&p, 1, POLL_MS);
        } else {
            poll(nullptr, 0, 10);
        }
        if (interruptPending()) {
            if (pidFd >= 0) ::close(pidFd);
            endForInterrupt(pid);
        }
    }
    if (pidFd >= 0) ::close(pidFd);
}

std::string readAllOutput(int fd, pid_t pid) {
    std::string out;
    char buf[8192];
    for (;;) {
        if (!waitReadable(fd, pid)) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) return out;
    }
}

ProcessResult outcome(const std::string& output, int status) {
    if (WIFSIGNALED(status)) return {ProcessResult::Ending::Signalled, WTERMSIG(status), replaceInvalidUtf8(output)};
    return {ProcessResult::Ending::Exited, WEXITSTATUS(status), replaceInvalidUtf8(output)};
}

ProcessResult runOnSystem(const std::vector<std::string>& argv, bool supressErrors) {
    if (argv.empty()) return notStarted(EINVAL, "IndexError", "('list index out of range',)");
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) return notStarted(EINVAL, "ValueError", "('embedded null byte',)");

    Pipe pipe;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return startFailure(errno);
    pipe.r = highFd(fds[0]);
    pipe.w = highFd(fds[1]);
    if (pipe.r < 0 || pipe.w < 0) return startFailure(errno);

    pid_t pid = 0;
    if (int err = spawn(argv, pipe.w, supressErrors, &pid)) return startFailure(err);
    ::close(pipe.w);
    pipe.w = -1;

    std::string output = readAllOutput(pipe.r, pid);
    int status = 0;
    waitForExit(pid, &status);
    return outcome(output, status);
}

// The result text of shellCmdOutput (see shell.h).
std::string resultText(const ProcessResult& result) {
    if (result.ending == ProcessResult::Ending::NotStarted) return "ERROR: " + result.output;
    if (result.succeeded()) return result.output;
    return isBlank(result.output) ? "" : "ERROR: " + result.output;
}

std::string endingText(const ProcessResult& result) {
    switch (result.ending) {
        case ProcessResult::Ending::Exited: return "exited with " + std::to_string(result.status);
        case ProcessResult::Ending::Signalled: return "ended by signal " + std::to_string(result.status);
        case ProcessResult::Ending::NotStarted: break;
    }
    return "not started";
}

// shellCmdOutput's traces: the command as given, then the result text.
std::string tracedText(const std::string& shown, bool useShell, const std::vector<std::string>& argv,
                       bool supressErrors) {
    LOG_DEBUG("Function entry: shellCmd='%s', useShell=%s, supressErrors=%s", shown, useShell, supressErrors);
    std::string text = resultText(programRunner()(argv, supressErrors));
    LOG_DEBUG("output =>\n%s", text);
    return text;
}

}  // namespace

ProgramRunner& programRunner() {
    static ProgramRunner runner = runOnSystem;
    return runner;
}

ProcessResult runProgram(const std::vector<std::string>& argv, bool suppressErrors) {
    LOG_DEBUG("Function entry: argv=%s, suppressErrors=%s", listText(argv), suppressErrors);
    ProcessResult result = programRunner()(argv, suppressErrors);
    LOG_DEBUG("%s, output =>\n%s", endingText(result), result.output);
    return result;
}

std::string shellCmdOutput(const std::string& shellCmd, bool supressErrors) {
    return tracedText(shellCmd, true, {"/bin/bash", "-c", shellCmd}, supressErrors);
}

std::string shellCmdOutput(const std::vector<std::string>& argv, bool supressErrors) {
    return tracedText(listText(argv), false, argv, supressErrors);
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isAsciiSpace(s[b])) ++b;
    while (e > b && isAsciiSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}
