// The running tunnel as the status reads it: the daemon's profile, its log,
// its status file, and the probe's list of daemons.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include "client/tunnel/tunnellog.h"
#include "client/tunnel/tunnelstate.h"
#include "fuzz_support.h"

namespace {

// Feeds random text to one of three readers: the profile's route, the log's last time up, or the
// whole tunnel state with its note. The checks tie a result to its permitted range, to the text it
// came from or to another result, and a text that gives no route or no time up ends early without
// a complaint. The state is read through scratch files, with this process standing in for the
// daemon.
bool hasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

void checkProfile(const std::string& text) {
    const auto path = profileRoute(text);
    if (!path) return;
    FUZZ_CHECK(path->remotePort >= 1 && path->remotePort <= 65535, "a remote port out of range");
    FUZZ_CHECK(!path->remoteAddress.empty(), "a remote without an address");
    FUZZ_CHECK(path->remoteAddress.find_first_of(" \t\n\r\v\f") == std::string::npos, "blanks in the address");
    // A local port is present exactly when the path is punched; either one without the other
    // fails.
    FUZZ_CHECK(path->punched == path->localPort.has_value(), "punched and the local port disagree");
    if (path->localPort) FUZZ_CHECK(*path->localPort >= 1 && *path->localPort <= 65535, "a local port out of range");
    FUZZ_CHECK(text.find("remote") != std::string::npos, "a path from a profile without a remote");
}

void checkLog(const std::string& text, std::time_t notBefore) {
    // Read as the probe reads it.
    const auto lines = LogFollower::fromStart(fuzz::writeScratch("client.log", text), 256 * 1024).newLines();
    const auto up = lastTunnelUp(lines, notBefore);
    if (!up) return;
    // Allows a second's slack: with notBefore 1000 a tunnel up at 999 passes and one at 998 does
    // not.
    FUZZ_CHECK(*up + 1 >= notBefore, "a tunnel up before the daemon started");
    FUZZ_CHECK(text.find("Initialization Sequence Completed") != std::string::npos, "up without the marker");
}

void checkState(const std::vector<pid_t>& pids, const std::string& status) {
    const std::string statusFile = fuzz::writeScratch("client-status.log", status);
    const std::string logFile = fuzz::writeScratch("client.log", "");
    const TunnelState state = readTunnelState(pids, fuzz::scratchDir() + "/", logFile, statusFile);
    // Exactly one of the two must hold: a daemon's pid, or a daemonUnknown that is not empty.
    FUZZ_CHECK(state.daemonPid.has_value() == state.daemonUnknown.empty(), "a daemon both known and not");
    if (state.statistics) FUZZ_CHECK(state.daemonPid.has_value(), "statistics of no daemon");
    const auto written = statusStatistics(status);
    FUZZ_CHECK(written.has_value() == state.written.has_value(), "the file's figures read two ways");
    // The line under the figures: one line, and it names figures only when there are some.
    const std::string note = statisticsNote(state, std::time(nullptr));
    // Tab and line feed count as control characters in hasControl, so this also keeps the note to
    // a single line.
    FUZZ_CHECK(!hasControl(note), "a control character in the note");
    // With a daemon only its statistics count; without one, the note goes by the figures written
    // in the file.
    const bool figures = state.daemonPid ? state.statistics.has_value() : state.written.has_value();
    FUZZ_CHECK(fuzz::startsWith(note, "Statistics taken ") == figures, "the note and the figures disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            checkProfile(in.ConsumeRemainingBytesAsString());
            break;
        case 1: {
            // Drawn before the text, because ConsumeRemainingBytesAsString leaves nothing behind
            // for a later draw.
            const auto notBefore = static_cast<std::time_t>(in.ConsumeIntegralInRange<long long>(0, 4102444800LL));
            checkLog(in.ConsumeRemainingBytesAsString(), notBefore);
            break;
        }
        default: {
            // The probe's list: none, this process (alive) or it twice, so
            // that no other process's id is read.
            const std::vector<pid_t> pids(in.ConsumeIntegralInRange<size_t>(0, 2), ::getpid());
            checkState(pids, in.ConsumeRemainingBytesAsString());
        }
    }
    return 0;
}
