// The watcher's record (watch.json, root only): what a watcher of the tunnel
// (a connect with --watch) publishes about itself, and how other runs read
// it, refuse a connect beside it and end it.
#pragma once
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>

// What a watcher publishes about itself for the status request.
struct WatchState {
    pid_t pid = 0;
    std::string state;  // "up" or "repairing"
    int repairs = 0;
    std::optional<std::time_t> lastRepair;
};
nlohmann::ordered_json watchStateJson(const WatchState& s);
// The published text: the state with lastRepair in seconds since the epoch.
std::string watchStateText(const WatchState& s);
// The published text read back; nothing when it is not such a state.
std::optional<WatchState> parseWatchState(const std::string& text);
// The state in words: "up, 2 repairs, the last at 2026-12-15T21:36:14+00:00".
std::string watchStateSummary(const WatchState& s);
// The status request's line about the watcher: "Watched by process N: " and the summary.
std::string watchStatusLine(const WatchState& s);

// Writes the record of this run's watcher (replacing the file), and takes it
// away once the watcher ends.
void publishWatchState(const WatchState& state);
void removeWatchState();

// The watcher that runs for this user, from its published state; nothing
// when none runs (a state left by an ended process does not count).
std::optional<WatchState> runningWatcher();
// Ends the running watcher, if any: SIGTERM, then a wait for it to end (it
// disconnects the tunnel first). True when one was ended.
bool endRunningWatcher();
// Whether this run ended a watcher and so the tunnel it kept.
bool endedAWatcher();
// A connect while a watcher runs would fight it over the tunnel: prints why
// and gives true when the connect must be refused.
bool connectRefusedByWatcher();
