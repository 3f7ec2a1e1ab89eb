// Helpers for the support-library tests: fresh child processes (for state
// that is set up once per process), captured standard output, scratch
// directories and file snapshots.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

struct ChildOutcome {
    int exitCode = -1;   // -1 when the child did not exit normally
    std::string output;  // everything the child wrote to standard output
};

// Runs body in a forked child whose standard output is captured; the exit
// code is body's result (99 when body throws).
inline ChildOutcome runInChild(const std::function<int()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[1]);
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    ::close(pipeFds[1]);
    ChildOutcome outcome;
    outcome.output = drain(pipeFds[0]);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    return outcome;
}

// Redirects this process's standard output into a pipe until finish().
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        if (::pipe(pipe_) != 0) return;
        ::dup2(pipe_[1], STDOUT_FILENO);
        ::close(pipe_[1]);
    }
    ~StdoutCapture() { finish(); }
    // Reads what is there now, waiting up to timeoutMs for at least minBytes in all.
    std::string readAtLeast(size_t minBytes, int timeoutMs) {
        while (taken_.size() < minBytes) {
            pollfd p{pipe_[0], POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) break;
            char buffer[256];
            ssize_t n = ::read(pipe_[0], buffer, sizeof buffer);
            if (n <= 0) break;
            taken_.append(buffer, static_cast<size_t>(n));
        }
        return taken_;
    }
    std::string finish() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
            taken_ += drain(pipe_[0]);
            ::close(pipe_[0]);
        }
        return taken_;
    }

private:
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
    std::string taken_;
};

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vsase-unit-XXXXXX";
        path_ = ::mkdtemp(pattern) ? pattern : "";
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, content.data(), content.size());
    (void)ignored;
    ::fchmod(fd, mode);
    ::close(fd);
}

// Owner, mode and (for regular files) bytes: what a planted link must not change.
struct Snapshot {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    std::string bytes;
    bool operator==(const Snapshot&) const = default;
};

inline void PrintTo(const Snapshot& shot, std::ostream* out) {
    *out << "{uid " << shot.uid << ", gid " << shot.gid << ", mode 0" << std::oct << shot.mode << std::dec
         << ", bytes \"" << shot.bytes << "\"}";
}

inline Snapshot snapshot(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Snapshot{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, {}};
    Snapshot shot{st.st_uid, st.st_gid, st.st_mode, {}};
    if (S_ISREG(st.st_mode)) shot.bytes = readFile(path);
    if (S_ISDIR(st.st_mode)) {
        for (const auto& entry : std::filesystem::directory_iterator(path)) shot.bytes += entry.path().filename().string() + "\n";
    }
    return shot;
}

struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;  // of the group with the same name
};

// A system account other than root with a group of the same name, as the
// ownership convention needs (daemon:daemon on Debian).
inline std::optional<Account> accountWithOwnGroup() {
    std::optional<Account> found;
    setpwent();
    while (struct passwd* pw = getpwent()) {
        if (pw->pw_uid == 0) continue;
        std::string name = pw->pw_name;
        uid_t uid = pw->pw_uid;
        if (struct group* gr = getgrnam(name.c_str())) {
            found = Account{name, uid, gr->gr_gid};
            break;
        }
    }
    endpwent();
    return found;
}

}  // namespace testsupport
