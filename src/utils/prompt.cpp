#include "utils/prompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/utf8.h"

namespace {

// Waits for input in short slices so that an interrupt arriving just before
// the wait is noticed too, not only one that breaks a blocking read.
void waitForInput() {
    for (;;) {
        checkInterrupt();
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&p, 1, 100);
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) return;  // let read() report the problem
    }
}

// Reads byte by byte so that nothing after the line feed is consumed: the next
// prompt (or a child process) gets the rest of piped input.
std::string readLine() {
    std::string line;
    for (;;) {
        waitForInput();
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) throw Failure("EOF when reading a line");
        if (c == '\n') return line;
        line += c;
    }
}

// Restores the saved terminal settings on every way out of a password prompt.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) tcsetattr(fd_, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

std::string terminalLine(const std::string& prompt) {
    printRaw(prompt);
    return readLine();
}

std::string terminalPassword(const std::string& prompt) {
    if (!isatty(STDIN_FILENO)) return terminalLine(prompt);
    std::string answer;
    {
        EchoOff guard(STDIN_FILENO);
        answer = terminalLine(prompt);
    }
    printRaw("\n");
    return answer;
}

}  // namespace

PromptSource& promptSource() {
    static PromptSource source{terminalLine, terminalPassword};
    return source;
}

std::string promptLine(const std::string& prompt) { return promptSource().line(prompt); }

std::string promptPassword(const std::string& prompt) { return promptSource().password(prompt); }

bool askYesNo(const std::string& prompt, bool defaultYes) {
    const std::string answer = lowerText(promptLine(prompt));
    return defaultYes ? answer != "n" : answer == "y";
}
