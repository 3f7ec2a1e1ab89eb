#include "client/watch/watchrepair.h"

#include <algorithm>

#include "client/tunnel/tunnellog.h"
#include "utils/clock.h"
#include "utils/interrupt.h"
#include "utils/log.h"

namespace {

constexpr double TRAFFIC_GRACE = 3.0;   // direct path: time for traffic to come back by itself
constexpr double RESTART_LIMIT = 20.0;  // direct path: time for a restarted connection to come up
constexpr double POLL_STEP = 0.25;
constexpr int FIRST_BACKOFF = 5;
constexpr int LAST_BACKOFF = 120;

}  // namespace

int backoffSeconds(int failures) {
    int seconds = FIRST_BACKOFF;
    for (int i = 1; i < failures && seconds < LAST_BACKOFF; ++i) seconds *= 2;
    return std::min(seconds, LAST_BACKOFF);
}

const char* faultReason(WatchFault fault) {
    switch (fault) {
        case WatchFault::NetworkChanged: return "The network changed";
        case WatchFault::Resumed: return "The machine resumed from suspend";
        case WatchFault::DaemonRestarted: return "OpenVPN restarted its connection";
        case WatchFault::DaemonEnded: return "OpenVPN ended";
        case WatchFault::Silent: return "Nothing came through the tunnel";
        case WatchFault::Failed: break;
    }
    return "The last repair failed";
}

Liveness::Liveness(std::optional<int> pingSeconds, double now) : ping_(pingSeconds), lastChange_(now) {}

std::optional<double> Liveness::limit() const {
    if (!ping_) return std::nullopt;
    return 2.0 * *ping_ + GRACE;
}

bool Liveness::silent(double now, std::optional<unsigned long long> bytesIn) {
    // Any change is a sign of life: a count that went down is a new daemon's.
    if (bytesIn && bytesIn != last_) {
        if (last_) lastChange_ = now;
        last_ = bytesIn;
    }
    const auto allowed = limit();
    return allowed && now - lastChange_ > *allowed;
}

int RepairPace::pauseBefore(double now) {
    const bool quick = lastSuccess_ && now - *lastSuccess_ < QUICK;
    streak_ = quick ? streak_ + 1 : 0;
    return quick ? backoffSeconds(streak_) : 0;
}

namespace {

// A wait of a repair, published with its end: true when a network notice cut it short.
bool waitPublished(WatchState& state, int seconds, const RepairSteps& steps) {
    state.nextAttempt = wallNow() + seconds;
    steps.publish(state);
    const bool cut = steps.wait(seconds);
    state.nextAttempt.reset();
    if (cut) steps.announce("The network changed: the next attempt starts now.");
    return cut;
}

}  // namespace

void repairUntilUp(WatchState& state, WatchFault fault, const std::string& target, const RepairSteps& steps,
                   RepairPace& pace) {
    state.state = "repairing";
    steps.publish(state);
    // OpenVPN's own restart costs nothing but its own reconnection, which it
    // paces itself: only the repairs that end or make the tunnel are paced.
    const int pause = fault == WatchFault::DaemonRestarted ? 0 : pace.pauseBefore(monotonicNow());
    if (pause) {
        steps.announce("Repairs come too often: the repair waits " + std::to_string(pause) + " s.");
        waitPublished(state, pause, steps);
    }
    for (int failures = 0;; fault = WatchFault::Failed) {
        steps.announce(std::string(faultReason(fault)) + ": repairing the tunnel to " + target +
                       (failures ? " (attempt " + std::to_string(failures + 1) + ")" : "") + ".");
        if (failures) steps.publish(state);  // the back-off is over
        std::string why;
        if (steps.attempt(fault, why)) {
            ++state.repairs;
            state.lastRepair = wallNow();
            state.lastError.reset();
            state.state = "up";
            pace.succeeded(monotonicNow());
            steps.publish(state);
            steps.announce("The tunnel to " + target + " is up again.");
            return;
        }
        const int wait = backoffSeconds(++failures);
        state.lastError = why;
        steps.announce("The repair failed: " + why + "; next attempt in " + std::to_string(wait) + " s.");
        waitPublished(state, wait, steps);
    }
}

DirectRestart restartDirect(WatchFault fault, const DirectDaemon& daemon) {
    if (fault == WatchFault::DaemonEnded || fault == WatchFault::Failed) return DirectRestart::NotUp;
    // A silent path had its time to come back by itself.
    if (fault == WatchFault::NetworkChanged || fault == WatchFault::Resumed) {
        const unsigned long long before = daemon.bytesIn();
        for (double waited = 0; waited < TRAFFIC_GRACE; waited += POLL_STEP) {
            interruptibleSleep(POLL_STEP);
            if (daemon.bytesIn() != before) return DirectRestart::Up;
        }
    }
    if (fault != WatchFault::DaemonRestarted) {
        LOG_INFO("Asking OpenVPN to restart its connection");
        daemon.restartConnection();
    }
    for (double waited = 0; waited < RESTART_LIMIT; waited += POLL_STEP) {
        interruptibleSleep(POLL_STEP);
        for (const auto& line : daemon.newLogLines()) {
            const LogEvent event = classifyLogLine(line);
            if (event == LogEvent::AuthFailed) return DirectRestart::AuthFailed;
            if (event == LogEvent::Up) return DirectRestart::Up;
        }
        if (!daemon.runs()) return DirectRestart::NotUp;
    }
    return DirectRestart::NotUp;
}
