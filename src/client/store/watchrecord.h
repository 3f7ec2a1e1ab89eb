// The watcher's record: what the one watcher of the machine's tunnel (a
// connect with --watch) publishes about itself in a root-only file under
// /run, and how other runs of any user read it, believe it only for the very
// process it names, refuse a connect beside it and end it.
#pragma once
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>

struct ProcessFacts;

// What a watcher publishes about itself. The members after lastRepair tell
// its process from any later one that got the same number, and name whose
// watcher it is and the tunnel daemon it acts on.
struct WatchState {
    pid_t pid = 0;
    std::string state;  // "up" or "repairing"
    int repairs = 0;
    std::optional<std::time_t> lastRepair;
    std::optional<std::string> lastError;    // why the last attempt failed, until one succeeds
    std::optional<std::time_t> nextAttempt;  // when the next attempt starts, during a back-off
    unsigned long long startTime = 0;        // /proc/PID/stat field 22
    std::string boot;                        // the boot it runs in (bootId)
    uid_t uid = 0;                           // the user whose watcher it is
    std::string user;
    std::string profile;                     // the profile of its tunnel daemon
};
// The status request's JSON form of the state.
nlohmann::ordered_json watchStateJson(const WatchState& s);
// The published text: every member, times in seconds since the epoch.
std::string watchStateText(const WatchState& s);
// The published text read back; nothing when it is not such a state or a
// number is out of its range.
std::optional<WatchState> parseWatchState(const std::string& text);
// The state in words: "up, 2 repairs, the last at 2026-12-15T21:36:14+00:00",
// with the last failure and the next attempt while a repair goes on.
std::string watchStateSummary(const WatchState& s);
// The status request's line about the watcher: "Watched by process N: " and the
// summary; the watcher of another user than the invoking one is named as such.
std::string watchStatusLine(const WatchState& s);

// Whether facts (read while the process was held) are those of the watcher
// the record names: a live process of root (real and effective uid) running
// this program (ownExe), started at the recorded time in the recorded boot
// (bootNow), and not the caller itself (ownPid).
bool recordNamesProcess(const WatchState& record, const ProcessFacts& facts, const std::string& bootNow,
                        const std::string& ownExe, pid_t ownPid);

// This process as a watcher's record names it: pid, start time, boot, the
// invoking user and the profile.
WatchState ownWatchIdentity(const std::string& profile);

// Writes the record of this run's watcher (replacing the file), and takes it
// away once the watcher ends.
void publishWatchState(const WatchState& state);
void removeWatchState();

// The machine's running watcher, whichever user's, from its record; nothing
// when the record names no live watcher (a record left by an ended process,
// or whose number another process has taken, does not count).
std::optional<WatchState> runningWatcher();
// Ends the running watcher, if any: SIGTERM through the handle its identity
// was checked on, then a wait for it to end (it disconnects the tunnel
// first). True when one was ended.
bool endRunningWatcher();
// Whether this run ended a watcher and so the tunnel it kept.
bool endedAWatcher();
// A connect while a watcher runs would fight it over the tunnel: prints why
// and gives true when the connect must be refused.
bool connectRefusedByWatcher();
