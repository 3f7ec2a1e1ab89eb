#include "client/tunnel/tunnellog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "utils/shell.h"

namespace {

// A poll looks at a handful of lines; a window this large always holds them.
const off_t READ_WINDOW = 64 * 1024;
constexpr off_t FOLLOW_WINDOW = 64 * 1024;

bool holds(const std::string& line, const char* part) { return line.find(part) != std::string::npos; }

off_t sizeOfLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

off_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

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

TunnelLog::TunnelLog(std::string path) : path_(std::move(path)), start_(sizeOf(path_)) {}

// The bytes written since construction, at most READ_WINDOW of them: the
// first ones (head) or the last ones.
std::string TunnelLog::written(bool head) const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "";
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0) {
        // A log cut shorter than at the start was replaced: all of it is new.
        off_t from = st.st_size < start_ ? 0 : start_;
        text = head ? readRange(fd, from, std::min(st.st_size, from + READ_WINDOW))
                    : readRange(fd, std::max(from, st.st_size - READ_WINDOW), st.st_size);
    }
    ::close(fd);
    return text;
}

std::string TunnelLog::lastLines(int n) const { return lastLinesOf(written(false), n); }

std::string TunnelLog::sinceStart() const { return written(true); }

std::string lastLinesOf(const std::string& text, int n) {
    size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;
    size_t pos = end;
    for (int found = 0; pos > 0; --pos)
        if (text[pos - 1] == '\n' && ++found == n) break;
    return n > 0 ? text.substr(pos) : "";
}

LogVerdict logVerdict(const std::string& lines) {
    auto holds = [&](const char* marker) { return lines.find(marker) != std::string::npos; };
    if (holds("AUTH_FAILED")) return LogVerdict::AuthFailed;
    if (holds("SIGTERM") || holds("SIGUSR")) return LogVerdict::Stopped;
    if (holds("Initialization Sequence Completed")) return LogVerdict::Completed;
    return LogVerdict::None;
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
    for (size_t at = report.find('\n'); at != std::string::npos; at = report.find('\n', at + 2))
        report.insert(at + 1, "\t");
    return report;
}

LogEvent classifyLogLine(const std::string& line) {
    if (holds(line, "AUTH_FAILED")) return LogEvent::AuthFailed;
    if (holds(line, "Initialization Sequence Completed")) return LogEvent::Up;
    // What OpenVPN writes when it gives up a connection and starts another.
    for (const char* restart : {"ping-restart", "Inactivity timeout", "Connection reset", "connection-reset",
                                "TLS Error", "tls-error", "process restarting"})
        if (holds(line, restart)) return LogEvent::Restart;
    return LogEvent::None;
}

LogFollower::LogFollower(std::string path) : path_(std::move(path)) { skipToEnd(); }

void LogFollower::skipToEnd() { offset_ = sizeOfLink(path_); }

std::vector<std::string> LogFollower::newLines() {
    std::vector<std::string> lines;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return lines;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == offset_) {
        ::close(fd);
        return lines;
    }
    // A log cut shorter was replaced: read it from its start.
    if (st.st_size < offset_) offset_ = 0;
    const off_t from = std::max(offset_, st.st_size - FOLLOW_WINDOW);
    std::string text(static_cast<size_t>(st.st_size - from), '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), from);
    ::close(fd);
    if (n <= 0) return lines;
    text.resize(static_cast<size_t>(n));
    // Only complete lines: the rest is read again once its line feed is written.
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) return lines;
    offset_ = from + static_cast<off_t>(end + 1);
    for (size_t start = 0; start <= end;) {
        const size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}
