// Standard output captured while a test runs, and draining a descriptor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace testsupport {

// Everything left to read on fd, up to its end.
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

// What the captured standard output is: a pipe (as a file or the journal
// would be) or a pseudo-terminal in raw mode (a terminal that passes every
// byte as written).
enum class Output { Pipe, Terminal };

// Redirects this process's standard output into a pipe or a pseudo-terminal
// until finish().
class StdoutCapture {
public:
    explicit StdoutCapture(Output output = Output::Pipe) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        if (output == Output::Terminal ? !openTerminal() : ::pipe(pipe_) != 0) return;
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
    // pipe_[0] the terminal's master side, pipe_[1] its slave side.
    bool openTerminal() {
        pipe_[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pipe_[0] < 0 || ::grantpt(pipe_[0]) != 0 || ::unlockpt(pipe_[0]) != 0) return false;
        const char* name = ::ptsname(pipe_[0]);
        pipe_[1] = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (pipe_[1] < 0) return false;
        termios raw{};
        ::tcgetattr(pipe_[1], &raw);
        ::cfmakeraw(&raw);
        return ::tcsetattr(pipe_[1], TCSANOW, &raw) == 0;
    }

    int saved_ = -1;
    int pipe_[2] = {-1, -1};
    std::string taken_;
};

}  // namespace testsupport
