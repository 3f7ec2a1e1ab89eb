// The watcher's repair policy, apart from what it acts on: how a broken
// tunnel is repaired attempt after attempt until it is up, what each step
// announces and publishes, and how a direct path gets its traffic back. The
// waits run on the program's clock (utils/clock.h), so that a test with a
// fake clock runs them at once and reads what was waited.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "client/store/watchrecord.h"

// Seconds before the next attempt after `failures` failed ones in a row:
// 5, 10, 20 ... up to 120.
int backoffSeconds(int failures);

// What broke the tunnel, as the watcher noticed it.
enum class WatchFault { NetworkChanged, Resumed, DaemonRestarted, DaemonEnded, Failed };

// The words an announcement of the repair opens with: "The network changed" ...
const char* faultReason(WatchFault fault);

// What the repairs act on.
struct RepairSteps {
    // One attempt, complete with the single-instance lock it takes and gives
    // back: true when the tunnel is up again, else false with why. Throws
    // EndOfRun for what no retry can mend.
    std::function<bool(WatchFault fault, std::string& why)> attempt;
    std::function<void(const WatchState& state)> publish;
    std::function<void(const std::string& line)> announce;
};

// Repairs until an attempt brings the tunnel to target up. Publishes the
// state "repairing" first; announces each attempt ("<reason>: repairing the
// tunnel to <target> (attempt N).") and each failure with the back-off that
// follows (backoffSeconds), sleeping that long; once up, counts the repair,
// stamps it with the wall clock, publishes "up" and announces it. Every
// attempt after the first is for the fault Failed. An EndOfRun of an attempt
// and an interrupt in a back-off end it.
void repairUntilUp(WatchState& state, WatchFault fault, const std::string& target, const RepairSteps& steps);

// The tunnel daemon of a direct path, as its restart looks at it.
struct DirectDaemon {
    std::function<unsigned long long()> bytesIn;           // received through the tunnel so far
    std::function<void()> restartConnection;                // asks OpenVPN to restart its connection
    std::function<std::vector<std::string>()> newLogLines;  // OpenVPN's log lines since the last call
    std::function<bool()> runs;
};

enum class DirectRestart { Up, NotUp, AuthFailed };

// A direct path usually survives a network change or a resume by itself
// (the server lets an authenticated client move to a new address): traffic
// within 3 s means up. Otherwise OpenVPN is asked to restart its connection
// (unless it restarted by itself) and is given 20 s to log that it is up.
// A daemon that ended or a fault that leaves none (DaemonEnded, Failed) is
// NotUp; the log's authentication failure is AuthFailed.
DirectRestart restartDirect(WatchFault fault, const DirectDaemon& daemon);
