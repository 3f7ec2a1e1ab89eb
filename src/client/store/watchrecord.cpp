#include "client/store/watchrecord.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <limits>

#include "utils/clock.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/jsontext.h"
#include "utils/log.h"
#include "utils/printable.h"
#include "utils/processes.h"
#include "utils/safefile.h"
#include "utils/user.h"

namespace {

constexpr double WATCHER_EXIT_LIMIT = 40.0;
constexpr double POLL_STEP = 0.25;
// Times a record may hold: from the epoch to the end of year 9999, which
// every calendar function can print.
constexpr long long LAST_TIME = 253402300799LL;
constexpr size_t ERROR_LIMIT = 512;

bool ended = false;

// One record for the machine: the tunnel device is one per machine, whoever
// watches it. The directory is the single-instance lock's, root's alone.
std::string recordFile() { return "/run/" + PROGRAM_NAME + "/watch.json"; }

using ojson = nlohmann::ordered_json;

ojson timeOrNull(const std::optional<std::time_t>& t) { return t ? ojson(static_cast<long long>(*t)) : ojson(); }
ojson isoOrNull(const std::optional<std::time_t>& t) { return t ? ojson(isoTime(*t)) : ojson(); }

// A whole number of the member within [low, high], or nothing.
std::optional<long long> wholeIn(const ojson& j, const char* key, long long low, long long high) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    // An unsigned above LLONG_MAX does not fit a long long: out of every range here.
    if (it->is_number_unsigned() && it->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
        return std::nullopt;
    const long long v = it->get<long long>();
    if (v < low || v > high) return std::nullopt;
    return v;
}

// An optional time: absent or null is none; anything else must be a time in range.
bool readTime(const ojson& j, const char* key, std::optional<std::time_t>& out) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    const auto v = wholeIn(j, key, 0, LAST_TIME);
    if (v) out = static_cast<std::time_t>(*v);
    return v.has_value();
}

bool readText(const ojson& j, const char* key, std::string& out, bool required = true) {
    const auto it = j.find(key);
    if (it == j.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// The record's watcher held, with the record, once its identity checked out
// on the held process: from then on the number cannot change hands.
struct HeldWatcher {
    WatchState state;
    HeldProcess process;
};

std::optional<HeldWatcher> holdRecordedWatcher() {
    if (!pathExists(recordFile())) return std::nullopt;
    std::optional<WatchState> state;
    try {
        state = parseWatchState(safeReadFile(recordFile()));
    } catch (const Failure&) {
        return std::nullopt;
    }
    if (!state) return std::nullopt;
    HeldProcess process(state->pid);
    if (!recordNamesProcess(*state, processFacts(process), bootId(), ownExecutable(), getpid())) {
        LOG_DEBUG("The watcher record names process %d, which is no watcher", state->pid);
        return std::nullopt;
    }
    return HeldWatcher{std::move(*state), std::move(process)};
}

}  // namespace

nlohmann::ordered_json watchStateJson(const WatchState& s) {
    return {{"pid", s.pid},
            {"state", s.state},
            {"repairs", s.repairs},
            {"lastRepair", isoOrNull(s.lastRepair)},
            {"lastError", s.lastError ? ojson(printable(*s.lastError)) : ojson()},
            {"nextAttempt", isoOrNull(s.nextAttempt)}};
}

std::string watchStateText(const WatchState& s) {
    const ojson j = {{"pid", s.pid},
                     {"start", s.startTime},
                     {"boot", s.boot},
                     {"uid", s.uid},
                     {"user", s.user},
                     {"profile", s.profile},
                     {"state", s.state},
                     {"repairs", s.repairs},
                     {"last", timeOrNull(s.lastRepair)},
                     {"lastError", s.lastError ? ojson(*s.lastError) : ojson()},
                     {"nextAttempt", timeOrNull(s.nextAttempt)}};
    // An error text is the program's own but may quote bytes from outside.
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

std::optional<WatchState> parseWatchState(const std::string& text) {
    ParsedJSON parsed = parseJSONText(text);
    if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
    const auto& j = *parsed.value;
    WatchState s;
    const auto pid = wholeIn(j, "pid", 1, std::numeric_limits<pid_t>::max());
    const auto repairs = wholeIn(j, "repairs", 0, INT_MAX);
    if (!pid || !repairs || !readText(j, "state", s.state) || (s.state != "up" && s.state != "repairing"))
        return std::nullopt;
    s.pid = static_cast<pid_t>(*pid);
    s.repairs = static_cast<int>(*repairs);
    if (!readTime(j, "last", s.lastRepair) || !readTime(j, "nextAttempt", s.nextAttempt)) return std::nullopt;
    const auto error = j.find("lastError");
    if (error != j.end() && !error->is_null()) {
        if (!error->is_string() || error->get<std::string>().size() > ERROR_LIMIT) return std::nullopt;
        s.lastError = error->get<std::string>();
    }
    // The identity: a record without it names no process that can be checked.
    const auto start = j.find("start");
    if (start == j.end() || !start->is_number_unsigned()) return std::nullopt;
    s.startTime = start->get<unsigned long long>();
    const auto uid = wholeIn(j, "uid", 0, static_cast<long long>(std::numeric_limits<uid_t>::max()) - 1);
    if (!s.startTime || !uid || !readText(j, "boot", s.boot) || s.boot.empty() || !readText(j, "user", s.user) ||
        !readText(j, "profile", s.profile))
        return std::nullopt;
    s.uid = static_cast<uid_t>(*uid);
    return s;
}

std::string watchStateSummary(const WatchState& s) {
    std::string line = std::string(s.state == "up" ? "up" : "being repaired") + ", " + std::to_string(s.repairs) +
                       (s.repairs == 1 ? " repair" : " repairs");
    if (s.lastRepair) line += ", the last at " + isoTime(*s.lastRepair);
    if (s.lastError) line += "; the last attempt failed: " + printable(*s.lastError);
    if (s.nextAttempt) line += "; next attempt at " + isoTime(*s.nextAttempt);
    return line;
}

std::string watchStatusLine(const WatchState& s) {
    const std::string whose = !s.user.empty() && s.user != USER ? " of user " + printable(s.user) : "";
    return "Watched by process " + std::to_string(s.pid) + whose + ": " + watchStateSummary(s);
}

bool recordNamesProcess(const WatchState& record, const ProcessFacts& facts, const std::string& bootNow,
                        const std::string& ownExe, pid_t ownPid) {
    // Empty arguments: the process had ended when its facts were read.
    if (facts.arguments.empty() || facts.pid != record.pid || facts.pid == ownPid) return false;
    if (facts.realUid != 0 || facts.effectiveUid != 0) return false;
    if (facts.startTime == 0 || facts.startTime != record.startTime) return false;
    if (bootNow.empty() || bootNow != record.boot) return false;
    // Also a watcher started before an upgrade replaced the program's file.
    return sameProgramFile(facts.executable, ownExe);
}

WatchState ownWatchIdentity(const std::string& profile) {
    WatchState s;
    s.pid = getpid();
    s.startTime = processFacts(HeldProcess(s.pid)).startTime;
    s.boot = bootId();
    s.user = USER;
    if (const passwd* account = getpwnam(USER.c_str())) s.uid = account->pw_uid;
    s.profile = profile;
    return s;
}

void publishWatchState(const WatchState& state) {
    ::close(safeReplaceFile(recordFile(), watchStateText(state), 0600));
}

void removeWatchState() {
    // Only this process's own record: a record another watcher wrote meanwhile stays.
    const auto state = pathExists(recordFile()) ? parseWatchState(safeReadFile(recordFile())) : std::nullopt;
    if (state && state->pid == getpid()) safeRemove(recordFile());
}

std::optional<WatchState> runningWatcher() {
    auto held = holdRecordedWatcher();
    if (!held) return std::nullopt;
    return std::move(held->state);
}

bool endRunningWatcher() {
    const auto held = holdRecordedWatcher();
    const bool ours = held && held->process.signal(SIGTERM);
    if (ours) {
        LOG_INFO("Ending the watcher, process %d of user %s", held->state.pid, printable(held->state.user));
        double waited = 0;
        for (; held->process.alive() && waited < WATCHER_EXIT_LIMIT; waited += POLL_STEP)
            interruptibleSleep(POLL_STEP);
        if (waited >= WATCHER_EXIT_LIMIT)
            LOG_WARNING("The watcher, process %d, did not end within %d s", held->state.pid,
                        int(WATCHER_EXIT_LIMIT));
    }
    ended = ours;
    return ours;
}

bool endedAWatcher() { return ended; }

bool connectRefusedByWatcher() {
    const auto state = runningWatcher();
    if (!state) return false;
    const std::string whose = state->user != USER ? " of user " + printable(state->user) : "";
    const std::string text = "The watcher (process " + std::to_string(state->pid) + whose +
                             ") keeps the Vorlan SASE Client connection up; run \"" + PROGRAM_NAME +
                             " -d\" first to end it.";
    print(text);
    LOG_ERROR("%s", text);
    return true;
}
