/*
 * Turns OpenVPN log text into events, failure counts into waits, and the watcher's state into text
 * and back. LogFollower supplies lines for classifyLogLine to judge and remembers only a byte
 * offset between calls. watchStateText and parseWatchState must agree on key names and value
 * types, because one reads what the other wrote; watchStateJson and watchStatusLine render the
 * same state with a readable time.
 */
#include "client/watchrules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "client/tunnelstate.h"
#include "utils/jsontext.h"

namespace {

constexpr int FIRST_BACKOFF = 5;
constexpr int LAST_BACKOFF = 120;
constexpr off_t FOLLOW_WINDOW = 64 * 1024;

bool holds(const std::string& line, const char* part) { return line.find(part) != std::string::npos; }

// A missing file counts as empty, so a log created later is read from its first byte. lstat does
// not follow a symbolic link, which newLines refuses to open as well.
off_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

LogEvent classifyLogLine(const std::string& line) {
    // Checked first, so a line that also matches a later phrase still counts as a refused login.
    if (holds(line, "AUTH_FAILED")) return LogEvent::AuthFailed;
    if (holds(line, "Initialization Sequence Completed")) return LogEvent::Up;
    // What OpenVPN writes when it gives up a connection and starts another.
    for (const char* restart : {"ping-restart", "Inactivity timeout", "Connection reset", "connection-reset",
                                "TLS Error", "tls-error", "process restarting"})
        if (holds(line, restart)) return LogEvent::Restart;
    return LogEvent::None;
}

int backoffSeconds(int failures) {
    int seconds = FIRST_BACKOFF;
    // 1 failure gives 5, 5 give 80, and 6 give 160, cut to 120; the loop stops once the limit is
    // reached, so a long run of failures cannot overflow.
    for (int i = 1; i < failures && seconds < LAST_BACKOFF; ++i) seconds *= 2;
    return std::min(seconds, LAST_BACKOFF);
}

nlohmann::ordered_json watchStateJson(const WatchState& s) {
    return {{"pid", s.pid},
            {"state", s.state},
            {"repairs", s.repairs},
            {"lastRepair", s.lastRepair ? nlohmann::ordered_json(isoTime(*s.lastRepair)) : nlohmann::ordered_json()}};
}

std::string watchStateText(const WatchState& s) {
    nlohmann::ordered_json j = {{"pid", s.pid}, {"state", s.state}, {"repairs", s.repairs}, {"last", nullptr}};
    if (s.lastRepair) j["last"] = static_cast<long long>(*s.lastRepair);
    return j.dump() + "\n";
}

std::optional<WatchState> parseWatchState(const std::string& text) {
    ParsedJSON parsed = parseJSONText(text);
    if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
    const auto& j = *parsed.value;
    const auto pid = j.find("pid"), state = j.find("state"), repairs = j.find("repairs"), last = j.find("last");
    // Zero and negative numbers are refused: kill takes them as process groups, not as one
    // process.
    if (pid == j.end() || !pid->is_number_integer() || pid->get<long long>() <= 0) return std::nullopt;
    if (state == j.end() || !state->is_string() || (*state != "up" && *state != "repairing")) return std::nullopt;
    if (repairs == j.end() || !repairs->is_number_integer() || repairs->get<long long>() < 0) return std::nullopt;
    WatchState s;
    s.pid = static_cast<pid_t>(pid->get<long long>());
    s.state = state->get<std::string>();
    s.repairs = static_cast<int>(repairs->get<long long>());
    // A null or absent "last" means no repair yet, and the state stays valid.
    if (last != j.end() && last->is_number_integer()) s.lastRepair = static_cast<std::time_t>(last->get<long long>());
    return s;
}

std::string watchStatusLine(const WatchState& s) {
    std::string line = "Watched by process " + std::to_string(s.pid) + ": " +
                       (s.state == "up" ? "up" : "being repaired") + ", " + std::to_string(s.repairs) +
                       (s.repairs == 1 ? " repair" : " repairs");
    if (s.lastRepair) line += ", the last at " + isoTime(*s.lastRepair);
    return line;
}

LogFollower::LogFollower(std::string path) : path_(std::move(path)) { skipToEnd(); }

void LogFollower::skipToEnd() { offset_ = sizeOf(path_); }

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
    // With offset 1000 and size 100000 reading starts at 34464: older lines are skipped, and the
    // first line returned may lack its beginning.
    const off_t from = std::max(offset_, st.st_size - FOLLOW_WINDOW);
    std::string text(static_cast<size_t>(st.st_size - from), '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), from);
    ::close(fd);
    if (n <= 0) return lines;
    text.resize(static_cast<size_t>(n));
    // Only complete lines: the rest is read again once its line feed is written.
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) return lines;
    // For the text "ab", a line feed and "cd", the offset moves 3 bytes and "cd" is left for a
    // later call.
    offset_ = from + static_cast<off_t>(end + 1);
    for (size_t start = 0; start <= end;) {
        const size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}
