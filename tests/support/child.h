// Forked children for tests that need another process: state set up once per
// process, a second lock holder, a run that ends the process, or a probe in
// another network namespace.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "utils/failure.h"
#include "utils/log.h"

namespace testsupport {

struct ChildOutcome {
    bool exited = false;  // ended by exit(), not by a signal
    int status = -1;      // exit status, or the signal number
    std::string out;      // everything written to standard output
};

// A forked child whose standard output the test reads. In the child, fn's
// EndOfRun becomes the exit status, a normal return status 0, anything else 99.
class Child {
public:
    explicit Child(const std::function<void()>& fn) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(fds[0]);
            dup2(fds[1], 1);
            ::close(fds[1]);
            int code = 0;
            try {
                fn();
            } catch (const EndOfRun& e) {
                code = e.status;
            } catch (const KeyboardInterrupt&) {
                code = 130;
            } catch (...) {
                code = 99;
            }
            std::fflush(stdout);
            _exit(code);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // One line of the child's output without its line feed ("" at the end).
    std::string readLine() {
        std::string line;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') line += c;
        out_ += line + "\n";
        return line;
    }

    // Reads the rest of the output and reaps the child.
    ChildOutcome finish() {
        ChildOutcome r;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        r.exited = WIFEXITED(st);
        r.status = r.exited ? WEXITSTATUS(st) : WTERMSIG(st);
        r.out = out_;
        return r;
    }

    ChildOutcome killAndFinish(int sig = SIGKILL) {
        kill(pid_, sig);
        return finish();
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

// Runs body in a child and waits for it. A body that returns an int ends the
// child with that status; one that returns nothing ends it as Child says.
template <typename Body>
ChildOutcome runInChild(Body&& body) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
        return Child(std::function<void()>(body)).finish();
    } else {
        return Child([&] {
                   const int code = body();
                   std::fflush(stdout);
                   _exit(code);
               })
            .finish();
    }
}

// Writes a line to the test through standard output, unbuffered.
inline void tellParent(const std::string& line) {
    std::string text = line + "\n";
    if (::write(1, text.data(), text.size()) < 0) _exit(98);
}

// Standard output of fn run in a child with every trace shown on the console.
inline std::string tracesOf(const std::function<void()>& fn) {
    return runInChild([&] {
        trelLogger::levelSwitch("c");
        fn();
    }).out;
}

// True when some line of the console output ends with the message's first line
// (the line's prefix carries time, level and source position).
inline bool hasMessage(const std::string& out, const std::string& message) {
    return out.find(" >> " + message) != std::string::npos;
}

}  // namespace testsupport
