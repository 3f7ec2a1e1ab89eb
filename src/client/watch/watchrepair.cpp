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
        case WatchFault::Failed: break;
    }
    return "The last repair failed";
}

void repairUntilUp(WatchState& state, WatchFault fault, const std::string& target, const RepairSteps& steps) {
    state.state = "repairing";
    steps.publish(state);
    for (int failures = 0;; fault = WatchFault::Failed) {
        steps.announce(std::string(faultReason(fault)) + ": repairing the tunnel to " + target +
                       (failures ? " (attempt " + std::to_string(failures + 1) + ")" : "") + ".");
        std::string why;
        if (steps.attempt(fault, why)) {
            ++state.repairs;
            state.lastRepair = wallNow();
            state.state = "up";
            steps.publish(state);
            steps.announce("The tunnel to " + target + " is up again.");
            return;
        }
        const int wait = backoffSeconds(++failures);
        steps.announce("The repair failed: " + why + "; next attempt in " + std::to_string(wait) + " s.");
        interruptibleSleep(wait);
    }
}

DirectRestart restartDirect(WatchFault fault, const DirectDaemon& daemon) {
    if (fault == WatchFault::DaemonEnded || fault == WatchFault::Failed) return DirectRestart::NotUp;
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
