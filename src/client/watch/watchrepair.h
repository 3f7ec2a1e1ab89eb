// The watcher's repair policy, apart from what it acts on: how a broken
// tunnel is repaired attempt after attempt until it is up, what each step
// announces and publishes, and how a direct path gets its traffic back. The
// waits run on the program's clock (utils/clock.h), so that a test with a
// fake clock runs them at once and reads what was waited.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/store/watchrecord.h"

// Seconds before the next attempt after `failures` failed ones in a row:
// 5, 10, 20 ... up to 120.
int backoffSeconds(int failures);

// What broke the tunnel, as the watcher noticed it. Silent: the path
// received nothing for longer than Liveness allows.
enum class WatchFault { NetworkChanged, Resumed, DaemonRestarted, DaemonEnded, Silent, Failed };

// Whether the tunnel still receives, from OpenVPN's count of the bytes it
// received (its status file, rewritten every 2 s). A device that pushes a
// ping interval sends something at least that often on a live path, even an
// idle one, so a count that stands still for two intervals and a grace
// (status file and poll delays) means the path died, whether or not anything
// changed on this machine. Without a pushed interval an idle path cannot be
// told from a dead one: no verdict then.
class Liveness {
public:
    // Seconds of silence beyond two ping intervals before the verdict.
    static constexpr double GRACE = 5.0;

    Liveness() = default;
    Liveness(std::optional<int> pingSeconds, double now);
    // One reading at now (monotonic seconds); nothing when the count could
    // not be read, which is no sign of life. True once the count stood still
    // for longer than limit().
    bool silent(double now, std::optional<unsigned long long> bytesIn);
    // The seconds of silence that make the verdict; nothing without a ping interval.
    std::optional<double> limit() const;

private:
    std::optional<int> ping_;
    double lastChange_ = 0;
    std::optional<unsigned long long> last_;
};

// Successful repairs in quick succession (a device that ends the tunnel
// again and again) back off as failed attempts do.
class RepairPace {
public:
    // Repairs less than this far apart (seconds) count as one streak.
    static constexpr double QUICK = 60.0;
    // Seconds to wait before the repair that starts at now (monotonic): 0,
    // or backoffSeconds of the streak when the last success was less than
    // QUICK ago.
    int pauseBefore(double now);
    void succeeded(double now) { lastSuccess_ = now; }

private:
    std::optional<double> lastSuccess_;
    int streak_ = 0;
};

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
    // Waits the seconds of a back-off; true when a network notice cut it
    // short (the next attempt then starts at once). Throws KeyboardInterrupt
    // on an interrupt.
    std::function<bool(double seconds)> wait;
};

// Repairs until an attempt brings the tunnel to target up. Publishes the
// state "repairing" first; waits first when pace says repairs come too
// often (not for DaemonRestarted: OpenVPN paces its own restarts); announces each attempt ("<reason>: repairing the tunnel to <target>
// (attempt N).") and each failure with the back-off that follows
// (backoffSeconds), publishing why (lastError) and when the next attempt
// starts (nextAttempt), and waits that long unless a network notice comes;
// once up, counts the repair, stamps it with the wall clock, clears
// lastError and nextAttempt, publishes "up" and announces it. Every attempt
// after the first is for the fault Failed. An EndOfRun of an attempt and an
// interrupt in a wait end it. Every line is one event.
void repairUntilUp(WatchState& state, WatchFault fault, const std::string& target, const RepairSteps& steps,
                   RepairPace& pace);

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
// within 3 s means up. Otherwise (and at once for a silent path, which had
// its chance) OpenVPN is asked to restart its connection (unless it
// restarted by itself) and is given 20 s to log that it is up.
// A daemon that ended or a fault that leaves none (DaemonEnded, Failed) is
// NotUp; the log's authentication failure is AuthFailed.
DirectRestart restartDirect(WatchFault fault, const DirectDaemon& daemon);
