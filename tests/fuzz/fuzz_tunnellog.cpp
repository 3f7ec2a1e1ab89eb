// OpenVPN's log as the client reads it (the follower of the file, what each
// line means to the start and to the watcher) and its status file as the
// status request shows it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "client/tunnel/tunnellog.h"
#include "fuzz_support.h"

namespace {

// Drives the log follower through a random run of appends, replacements, skips and reads, or hands
// one random text to the status report. The copy of the log in memory has to change in step with
// the scratch file, since expectedLines works out from that copy and the offset of the last read
// what the follower must return. Lines that come back then go through checkLine, which tests their
// event against the markers they hold.
void appendTo(const std::string& path, const std::string& bytes) {
    // Without O_CREAT this fails unless writeScratch has made the file already.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "cannot append to the scratch log");
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "short append");
    ::close(fd);
}

bool holds(const std::string& line, const char* part) { return line.find(part) != std::string::npos; }

// The event of a line against the markers it holds, and each reader's meaning of it.
void checkLine(const std::string& line) {
    FUZZ_CHECK(line.find('\n') == std::string::npos, "a line feed inside a line");
    const bool auth = holds(line, "AUTH_FAILED"), up = holds(line, "Initialization Sequence Completed");
    const bool signal = holds(line, "SIGTERM") || holds(line, "SIGUSR");
    bool restart = false;
    for (const char* marker : {"ping-restart", "Inactivity timeout", "Connection reset", "connection-reset",
                               "TLS Error", "tls-error", "process restarting"})
        restart = restart || holds(line, marker);
    const LogEvent event = classifyLogLine(line);
    // Compared both ways, unlike the events below: AUTH_FAILED decides even on a line that also
    // holds a signal or the completion.
    FUZZ_CHECK((event == LogEvent::AuthFailed) == auth, "the authentication failure is not the first rule");
    if (event == LogEvent::Restart) FUZZ_CHECK(signal && restart, "a restart without its signal and marker");
    if (event == LogEvent::Exit) FUZZ_CHECK(signal && !restart, "an exit without its signal, or with a restart");
    // A line with the completion and a restart marker but no signal may be Up, but not
    // ConnectionLost, which demands !up, nor None, which demands no marker.
    if (event == LogEvent::Up) FUZZ_CHECK(up && !signal, "up without the marker, or with a signal");
    if (event == LogEvent::ConnectionLost) FUZZ_CHECK(restart && !signal && !up, "a connection lost misread");
    if (event == LogEvent::None) FUZZ_CHECK(!auth && !signal && !up && !restart, "markers read as nothing");
    // A start ends only on a signal, the login's refusal or the completion.
    if (logVerdict(event) == LogVerdict::Stopped) FUZZ_CHECK(signal, "a start stopped without a signal");
    if (restartsConnection(event)) FUZZ_CHECK(restart, "a watcher's restart without a restart marker");
}

// The lines a read of the follower must give, by its contract, from the log
// as it is (log) and where the last read ended (read, moved on).
std::vector<std::string> expectedLines(const std::string& log, size_t& read, size_t window) {
    const size_t size = log.size();
    if (size < read) read = 0;  // replaced by a shorter log
    const bool cut = size - read > window;
    // Starts one byte before the window, so that a line feed there shows the window opens on a
    // whole line. With window 4, read 0 and the 8 bytes "abc\nde\nf", from is 3, the first line
    // feed; the result is "de" and read becomes 7.
    const size_t from = cut ? size - window - 1 : read;
    // The size test also keeps size - 1 from wrapping round on an empty log.
    const size_t end = size > from ? log.rfind('\n', size - 1) : std::string::npos;
    // An unfinished line is held back and read stays put, so its bytes are looked at again once
    // the line feed arrives.
    if (end == std::string::npos || end < from) return {};
    size_t first = from;
    if (cut) first = log.find('\n', from) + 1;
    read = end + 1;
    std::vector<std::string> lines;
    for (size_t start = first; start <= end;) {
        const size_t nl = log.find('\n', start);
        lines.push_back(log.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

void checkFollower(FuzzedDataProvider& in) {
    const size_t window = in.ConsumeIntegralInRange<size_t>(1, 4096);
    std::string log = in.ConsumeRandomLengthString(2048);
    const std::string path = fuzz::writeScratch("client.log", log);
    LogFollower follower(path, static_cast<off_t>(window));
    size_t read = log.size();  // nothing written before the follower is ever given
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
            case 1: {
                const std::string more = in.ConsumeRandomLengthString(1024);
                appendTo(path, more);
                log += more;
                break;
            }
            case 2:
                // The offset is left alone here: the next read compares sizes, and only a log
                // shorter than the old offset starts again from 0.
                log = in.ConsumeRandomLengthString(1024);
                fuzz::writeScratch("client.log", log);
                break;
            case 3:
                follower.skipToEnd();
                read = log.size();
                break;
            default: {
                const std::vector<std::string> lines = follower.newLines();
                // expectedLines also moves read on, so it has to run exactly once for each
                // newLines call.
                FUZZ_CHECK(lines == expectedLines(log, read, window), "the lines differ from the log's new lines");
                size_t bytes = 0;
                // The added 1 stands for the line feed, which makes bytes the stretch of the log
                // these lines took up.
                for (const auto& line : lines) bytes += line.size() + 1, checkLine(line);
                FUZZ_CHECK(bytes <= window, "more than the window in one read");
                const LogVerdict verdict = logVerdict(lines);
                const bool auth = std::any_of(lines.begin(), lines.end(),
                                              [](const std::string& l) { return holds(l, "AUTH_FAILED"); });
                // One refusal anywhere among the lines settles the verdict, whatever the lines
                // before it say.
                FUZZ_CHECK((verdict == LogVerdict::AuthFailed) == auth, "authentication failure not reported first");
            }
        }
    }
}

void checkStatus(FuzzedDataProvider& in) {
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string report = statusReport(fuzz::writeScratch("client-status.log", text));
    const char* blanks = " \t\n\r\f\v";
    if (!report.empty()) {
        FUZZ_CHECK(std::string(blanks).find(report.front()) == std::string::npos, "report starts with a blank");
        FUZZ_CHECK(std::string(blanks).find(report.back()) == std::string::npos, "report ends with a blank");
    }
    for (size_t at = report.find('\n'); at != std::string::npos; at = report.find('\n', at + 1))
        FUZZ_CHECK(at + 1 < report.size() && report[at + 1] == '\t', "a further line is not indented");
    // Lines of the file may be dropped from the report, but none added.
    FUZZ_CHECK(std::count(report.begin(), report.end(), '\n') <= std::count(text.begin(), text.end(), '\n'),
               "the report has more lines than the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) checkFollower(in);
    else checkStatus(in);
    return 0;
}
