#include "utils/prompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace {

int idleLimit = DEFAULT_PROMPT_IDLE_SECONDS;
bool unattendedRun = false;

// Waits for input in short slices so that an interrupt arriving just before
// the wait is noticed too, not only one that breaks a blocking read. A
// prompt nobody answers must not hold the single-instance lock for ever.
void waitForInput() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(idleLimit);
    for (;;) {
        checkInterrupt();
        if (std::chrono::steady_clock::now() >= deadline) throw InputIdle{};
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
        if (n <= 0) throw InputEnded{};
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

// The one line that ends a run nobody can answer; the prompt's own line is
// ended first.
[[noreturn]] void giveUp(const std::string& line, int status) {
    print("");
    print(line);
    LOG_ERROR("%s", line);
    throw EndOfRun{status};
}

[[noreturn]] void unattendedRefusal(const std::string& prompt, const std::string& hint) {
    printRaw(prompt);
    giveUp("Cannot ask \"" + promptLabel(prompt) + "\" in a run with --batch" + (hint.empty() ? "." : ": " + hint + "."),
           2);
}

[[noreturn]] void idleRefusal(const std::string& prompt) {
    giveUp("No answer to \"" + promptLabel(prompt) + "\" within " + std::to_string(idleLimit) + " s. Exiting ...", 1);
}

// A required answer through source: nobody to answer ends the run.
std::string required(const std::function<std::string(const std::string&)>& source, const std::string& prompt,
                     const std::string& hint) {
    if (unattendedRun) unattendedRefusal(prompt, hint);
    try {
        return source(prompt);
    } catch (const InputEnded&) {
        giveUp("The input ended before an answer to \"" + promptLabel(prompt) + "\". Exiting ...", 1);
    } catch (const InputIdle&) {
        idleRefusal(prompt);
    }
}

}  // namespace

void setPromptIdleLimit(int seconds) { idleLimit = seconds; }

int promptIdleLimit() { return idleLimit; }

void answerPromptsUnattended(bool unattended) { unattendedRun = unattended; }

std::string promptLabel(const std::string& prompt) {
    // A prompt may begin with lines of its own (the unknown serial number's):
    // the label is its last line.
    const size_t newline = prompt.find_last_of('\n');
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    size_t end = prompt.find_last_not_of(' ');
    if (end != std::string::npos && prompt[end] == ':') --end;
    return end == std::string::npos || end < start ? "" : prompt.substr(start, end - start + 1);
}

PromptSource& promptSource() {
    static PromptSource source{terminalLine, terminalPassword};
    return source;
}

std::string promptLine(const std::string& prompt, const std::string& hint) {
    return required(promptSource().line, prompt, hint);
}

std::string promptPassword(const std::string& prompt, const std::string& hint) {
    return required(promptSource().password, prompt, hint);
}

bool askYesNo(const std::string& prompt, bool defaultYes) {
    const std::string defaultAnswer = defaultYes ? "Y" : "N";
    if (unattendedRun) {
        printRaw(prompt);
        print(defaultAnswer + " (--batch)");
        return defaultYes;
    }
    std::string answer;
    try {
        answer = lowerText(promptSource().line(prompt));
    } catch (const InputEnded&) {
        print(defaultAnswer + " (the input has ended)");
        LOG_WARNING("The input ended at \"%s\": taking the answer %s", promptLabel(prompt), defaultAnswer);
        return defaultYes;
    } catch (const InputIdle&) {
        idleRefusal(prompt);
    }
    return defaultYes ? answer != "n" : answer == "y";
}
