#include "client/store/watchrecord.h"

#include <unistd.h>

#include <csignal>

#include "client/store/paths.h"
#include "utils/clock.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/jsontext.h"
#include "utils/log.h"
#include "utils/processes.h"
#include "utils/safefile.h"
#include "utils/user.h"

namespace {

constexpr double WATCHER_EXIT_LIMIT = 40.0;
constexpr double POLL_STEP = 0.25;

bool ended = false;

std::string watchFile() { return STATE_PATH + "watch.json"; }

// A process number from the state file is only believed for a process of
// this very program, also one started before an upgrade replaced the file:
// the number may have been taken over.
bool isThisProgram(const HeldProcess& process) {
    return process.pid() != getpid() && sameProgramFile(processFacts(process).executable, ownExecutable());
}

}  // namespace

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
    if (pid == j.end() || !pid->is_number_integer() || pid->get<long long>() <= 0) return std::nullopt;
    if (state == j.end() || !state->is_string() || (*state != "up" && *state != "repairing")) return std::nullopt;
    if (repairs == j.end() || !repairs->is_number_integer() || repairs->get<long long>() < 0) return std::nullopt;
    WatchState s;
    s.pid = static_cast<pid_t>(pid->get<long long>());
    s.state = state->get<std::string>();
    s.repairs = static_cast<int>(repairs->get<long long>());
    if (last != j.end() && last->is_number_integer()) s.lastRepair = static_cast<std::time_t>(last->get<long long>());
    return s;
}

std::string watchStateSummary(const WatchState& s) {
    std::string line = std::string(s.state == "up" ? "up" : "being repaired") + ", " + std::to_string(s.repairs) +
                       (s.repairs == 1 ? " repair" : " repairs");
    if (s.lastRepair) line += ", the last at " + isoTime(*s.lastRepair);
    return line;
}

std::string watchStatusLine(const WatchState& s) {
    return "Watched by process " + std::to_string(s.pid) + ": " + watchStateSummary(s);
}

void publishWatchState(const WatchState& state) {
    ::close(safeReplaceFile(watchFile(), watchStateText(state), 0600));
}

void removeWatchState() { safeRemove(watchFile()); }

std::optional<WatchState> runningWatcher() {
    if (!pathExists(watchFile())) return std::nullopt;
    std::optional<WatchState> state;
    try {
        state = parseWatchState(safeReadFile(watchFile()));
    } catch (const Failure&) {
        return std::nullopt;
    }
    if (!state || !isThisProgram(HeldProcess(state->pid))) return std::nullopt;
    return state;
}

bool endRunningWatcher() {
    const auto state = runningWatcher();
    if (!state) return false;
    const HeldProcess watcher(state->pid);
    // Checked again once held: from here on the number cannot change hands.
    const bool ours = isThisProgram(watcher) && watcher.signal(SIGTERM);
    if (ours) {
        LOG_INFO("Ending the watcher, process %d", state->pid);
        double waited = 0;
        for (; watcher.alive() && waited < WATCHER_EXIT_LIMIT; waited += POLL_STEP) interruptibleSleep(POLL_STEP);
        if (waited >= WATCHER_EXIT_LIMIT)
            LOG_WARNING("The watcher, process %d, did not end within %d s", state->pid, int(WATCHER_EXIT_LIMIT));
    }
    ended = ours;
    return ours;
}

bool endedAWatcher() { return ended; }

bool connectRefusedByWatcher() {
    const auto state = runningWatcher();
    if (!state) return false;
    const std::string text = "The watcher (process " + std::to_string(state->pid) +
                             ") keeps the Vorlan SASE Client connection up; run \"" + PROGRAM_NAME +
                             " -d\" first to end it.";
    print(text);
    LOG_ERROR("%s", text);
    return true;
}
