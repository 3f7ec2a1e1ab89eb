// Standard output captured while a test runs, and draining a descriptor.
#pragma once

#include <poll.h>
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

}  // namespace testsupport
