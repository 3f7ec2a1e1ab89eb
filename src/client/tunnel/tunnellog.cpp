/*
 * Turns OpenVPN's log and status file into events, verdicts, options and text that the tunnel code
 * can act on. LogFollower keeps a byte offset between reads and reopens the log by its path each
 * time, so a replaced log is followed too. The complete lines it returns are classified by the
 * marker texts they hold, and the line verdicts are merged into one. Pushed options are parsed
 * separately, from log text the caller already holds.
 */
#include "client/tunnel/tunnellog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "utils/shell.h"

namespace {

const char* const PUSH_MARK = "PUSH: Received control message: '";
constexpr int LONGEST_PING = 3600;

const char* const AUTH_FAILED = "AUTH_FAILED";
const char* const TUNNEL_UP = "Initialization Sequence Completed";
const char* const SIGNALS[] = {"SIGTERM", "SIGUSR"};
// What OpenVPN writes when it gives up a connection and starts another.
const char* const RESTART_MARKERS[] = {"ping-restart", "Inactivity timeout", "Connection reset", "connection-reset",
                                       "TLS Error",    "tls-error",          "process restarting"};

bool holds(const std::string& line, const char* part) { return line.find(part) != std::string::npos; }

template <size_t N>
bool holdsAny(const std::string& line, const char* const (&parts)[N]) {
    return std::any_of(std::begin(parts), std::end(parts), [&](const char* part) { return holds(line, part); });
}

// Never through a link; a FIFO put in the log's place must not stop the reader.
int openLog(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }

// The size of the open file, -1 when it is no regular file.
off_t regularSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

// Needs from <= to, since a negative length would wrap in the cast to size_t. pread may deliver
// less than asked, hence the loop; a file that shrinks meanwhile gives a shorter text.
std::string readRange(int fd, off_t from, off_t to) {
    std::string text(static_cast<size_t>(to - from), '\0');
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pread(fd, text.data() + done, text.size() - done, from + static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    text.resize(done);
    return text;
}

std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The order of the tests decides for lines with several markers. "SIGUSR1[soft,ping-restart]
// received, process restarting" holds a signal and a restart marker, so it is a Restart;
// "SIGTERM[hard,] received, process exiting" holds only the signal, so it is an Exit. A restart
// marker without a signal is a ConnectionLost.
LogEvent classifyLogLine(const std::string& line) {
    if (holds(line, AUTH_FAILED)) return LogEvent::AuthFailed;
    const bool restarts = holdsAny(line, RESTART_MARKERS);
    if (holdsAny(line, SIGNALS)) return restarts ? LogEvent::Restart : LogEvent::Exit;
    if (holds(line, TUNNEL_UP)) return LogEvent::Up;
    return restarts ? LogEvent::ConnectionLost : LogEvent::None;
}

LogVerdict logVerdict(LogEvent event) {
    switch (event) {
        case LogEvent::AuthFailed: return LogVerdict::AuthFailed;
        case LogEvent::Restart:
        case LogEvent::Exit: return LogVerdict::Stopped;
        case LogEvent::Up: return LogVerdict::Completed;
        // A lost connection alone settles nothing, so a start that is being polled goes on
        // waiting.
        case LogEvent::ConnectionLost:
        case LogEvent::None: break;
    }
    return LogVerdict::None;
}

LogVerdict logVerdict(const std::vector<std::string>& lines) {
    LogVerdict verdict = LogVerdict::None;
    // std::max compares the enumerators' values: their order in LogVerdict is the precedence, and
    // None has to stay the lowest.
    for (const auto& line : lines) verdict = std::max(verdict, logVerdict(classifyLogLine(line)));
    return verdict;
}

bool restartsConnection(LogEvent event) { return event == LogEvent::Restart || event == LogEvent::ConnectionLost; }

LogFollower::LogFollower(std::string path, off_t window, off_t offset)
    : path_(std::move(path)), window_(std::max<off_t>(window, 1)), offset_(offset) {}

LogFollower::LogFollower(std::string path, off_t window) : LogFollower(std::move(path), window, 0) { skipToEnd(); }

LogFollower LogFollower::fromStart(std::string path, off_t window) { return LogFollower(std::move(path), window, 0); }

void LogFollower::skipToEnd() {
    offset_ = 0;
    const int fd = openLog(path_);
    if (fd < 0) return;
    // A missing or non-regular log leaves the offset at 0, so a log created later is read from its
    // first byte.
    offset_ = std::max<off_t>(regularSize(fd), 0);
    ::close(fd);
}

std::vector<std::string> LogFollower::newLines() {
    std::vector<std::string> lines;
    const int fd = openLog(path_);
    if (fd < 0) return lines;
    const off_t size = regularSize(fd);
    // A log shorter than what was read of it was replaced: all of it is new.
    if (size >= 0 && size < offset_) offset_ = 0;
    // A window that begins after offset_ cuts into a line unless the byte
    // before it is a line feed: that byte is read too, to tell.
    const bool cut = size - window_ > offset_;
    // With offset_ 0, size 100 and window 10, reading starts at byte 89. If that byte is a line
    // feed, the line at byte 90 is whole and kept; otherwise everything up to the first line feed
    // is dropped.
    const off_t from = cut ? size - window_ - 1 : offset_;
    const std::string text = size > offset_ ? readRange(fd, from, size) : "";
    ::close(fd);
    // Only complete lines: the rest is read again once its line feed is written.
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) return lines;
    offset_ = from + static_cast<off_t>(end + 1);
    // text[end] is a line feed, so the find below always succeeds. Reading "a\nb\nc" gives "a" and
    // "b", and offset_ already points at "c".
    for (size_t start = cut ? text.find('\n') + 1 : 0; start <= end;) {
        const size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::string statusReport(const std::string& statusFile) {
    std::string report;
    size_t start = 0;
    const std::string text = readFileText(statusFile);
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        if (size_t at = line.find("OpenVPN"); at != std::string::npos) line.replace(at, 7, "Vorlan SASE Client");
        report += line;
        start = end == std::string::npos ? text.size() : end + 1;
    }
    report = trim(report);
    // Indents every line after the first. The search resumes at + 2, behind the line feed and the
    // new tab, so an empty line is still found.
    for (size_t at = report.find('\n'); at != std::string::npos; at = report.find('\n', at + 2))
        report.insert(at + 1, "\t");
    return report;
}

std::vector<std::string> pushedOptions(const std::string& logText) {
    std::vector<std::string> pushed;
    std::istringstream lines(logText);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(PUSH_MARK);
        if (at == std::string::npos) continue;
        std::string message = line.substr(at + std::string(PUSH_MARK).size());
        // The last quote closes the message, so a quote inside an option does not cut it short. A
        // line without a closing quote is skipped.
        const size_t end = message.rfind('\'');
        if (end == std::string::npos) continue;
        message.resize(end);
        std::istringstream options(message);
        std::string option;
        // The first word names the message: PUSH_REPLY
        if (!std::getline(options, option, ',')) continue;
        while (std::getline(options, option, ',')) pushed.push_back(option);
    }
    return pushed;
}

std::optional<int> pushedPing(const std::string& logText) {
    std::optional<int> ping;
    for (const auto& option : pushedOptions(logText)) {
        // The space in the prefix keeps "ping-restart 60" out.
        if (option.rfind("ping ", 0) != 0) continue;
        const std::string value = option.substr(5);
        // At most four digits reach std::stoi, so it can neither throw nor overflow.
        if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos) continue;
        const int seconds = std::stoi(value);
        // The last usable value wins: "ping 10" followed by "ping 30" gives 30, while a following
        // "ping 0" leaves 10.
        if (seconds >= 1 && seconds <= LONGEST_PING) ping = seconds;
    }
    return ping;
}
