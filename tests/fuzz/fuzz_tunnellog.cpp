// OpenVPN's log as the watcher reads it (only what this start wrote, its
// last lines, the verdict) and its status file as the status request shows it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "client/tunnel/tunnellog.h"
#include "fuzz_support.h"

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void appendTo(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "cannot append to the scratch log");
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "short append");
    ::close(fd);
}

void checkLog(FuzzedDataProvider& in) {
    const int n = in.ConsumeIntegralInRange<int>(-2, 40);
    const std::string before = in.ConsumeRandomLengthString(2048);
    const std::string after = in.ConsumeRemainingBytesAsString();
    const std::string path = fuzz::writeScratch("client.log", before);
    TunnelLog log(path);
    appendTo(path, after);
    const std::string last = log.lastLines(n);
    // An earlier start's lines are never read as this start's outcome.
    FUZZ_CHECK(endsWith(after, last), "lastLines reached before the start of this run");
    FUZZ_CHECK(last == lastLinesOf(after, n), "lastLines differs from the lines of the new text");
    if (n <= 0) FUZZ_CHECK(last.empty(), "lines for a count below one");
    const auto breaks = std::count(last.begin(), last.end(), '\n');
    FUZZ_CHECK(breaks <= std::max(n, 0), "more lines than asked for");

    const LogVerdict verdict = logVerdict(last);
    const bool auth = last.find("AUTH_FAILED") != std::string::npos;
    FUZZ_CHECK((verdict == LogVerdict::AuthFailed) == auth, "authentication failure not reported first");
    if (verdict == LogVerdict::Completed)
        FUZZ_CHECK(last.find("Initialization Sequence Completed") != std::string::npos, "completed without marker");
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
    FUZZ_CHECK(std::count(report.begin(), report.end(), '\n') <= std::count(text.begin(), text.end(), '\n'),
               "the report has more lines than the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) checkLog(in);
    else checkStatus(in);
    return 0;
}
