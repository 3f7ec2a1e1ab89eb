// The watcher's pure rules: what a line of OpenVPN's log means, how long a
// failed repair waits before the next attempt, and the published state.
#pragma once
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

enum class LogEvent { None, Up, Restart, AuthFailed };
// One line of OpenVPN's log as the watcher reads it: the tunnel came up, the
// daemon restarts its connection by itself, or the device refused the login.
LogEvent classifyLogLine(const std::string& line);

// Seconds before the next attempt after `failures` failed ones in a row:
// 5, 10, 20 ... up to 120.
int backoffSeconds(int failures);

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
// The status request's line about the watcher.
std::string watchStatusLine(const WatchState& s);

// OpenVPN's log, read forward: each call gives the complete lines written
// since the last one (at most the last 64 KiB of them).
class LogFollower {
public:
    explicit LogFollower(std::string path);
    std::vector<std::string> newLines();
    void skipToEnd();

private:
    std::string path_;
    off_t offset_ = 0;
};
