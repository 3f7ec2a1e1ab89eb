#include "client/watch/watcher.h"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "client/gateway/login.h"
#include "client/session/bringup.h"
#include "client/session/trelvpn.h"
#include "client/store/paths.h"
#include "client/tunnel/tunnelstate.h"
#include "utils/clock.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/netprobe.h"
#include "utils/netwatch.h"
#include "utils/processes.h"
#include "utils/processlock.h"
#include "utils/safefile.h"
#include "utils/servicenotify.h"
#include "utils/spinner.h"
#include "utils/user.h"

namespace {

constexpr int IDLE_TICK_MS = 2000;        // nothing to wait for but the log and the clocks
constexpr int SETTLE_TICK_MS = 250;
constexpr double NETWORK_SETTLE = 1.0;    // quiet after a notice before the network is compared
constexpr double SUSPEND_JUMP = 2.0;      // more time than this unaccounted for by the monotonic clock
constexpr double DAEMON_EXIT_LIMIT = 8.0;

std::string clockText() {
    const std::time_t now = wallNow();
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

// Every step of a repair: one line on the console with the time, and the log.
void announce(const std::string& text) {
    print("[" + clockText() + "] " + text);
    LOG_WARNING("%s", text);
}

// What the tunnel received so far, as OpenVPN's status file counts it; nothing when unreadable.
std::optional<unsigned long long> receivedBytes() {
    try {
        if (!pathExists(OVPN_STATUS)) return std::nullopt;
        const auto stats = statusStatistics(safeReadFile(OVPN_STATUS));
        if (stats) return stats->bytesIn;
    } catch (const Failure&) {
    }
    return std::nullopt;
}

unsigned long long bytesIn() { return receivedBytes().value_or(0); }

bool profileIsPunched(const std::string& profile) {
    return !profile.empty() && pathExists(profile) &&
           profileRoute(safeReadFile(profile)).value_or(TunnelPath{}).punched;
}

[[noreturn]] void authenticationFailed() {
    LOG_ERROR("Authentication failure!");
    print("\nAuthentication failure! Please check your username/password and retry.");
    throw EndOfRun{UNRECOVERABLE_STATUS};
}

// What a service manager shows of the watcher (systemctl status).
std::string serviceStatus(const WatchState& s, const std::string& target) {
    return "STATUS=The tunnel to " + target + ": " + watchStateSummary(s);
}

// The watcher as it appears in traces: "<Watcher object at 0x...>".
std::string selfText(const Watcher* watcher) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<Watcher object at %p>", static_cast<const void*>(watcher));
    return buf;
}

}  // namespace

Watcher::Watcher(trelVPN& s) : session(s), log(OVPN_LOG) {}

int Watcher::watch() {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText(this)}});
    // What the connect held: the watcher must not keep other runs waiting.
    session.config.release();
    session.credentials.release();
    session.spinner.stop();
    session.tunnel.forgetActive();
    interruptOnTerminate();
    // Two connects that passed the check at once: the one that came second
    // leaves the machine's tunnel to the watcher already there.
    if (connectRefusedByWatcher()) return 1;
    print("Watching the tunnel to " + session.config.connectToStr() + "; press Ctrl-C or run \"" + PROGRAM_NAME +
          " -d\" to disconnect.");
    const std::string& profile = session.tunnel.profileFile();
    punched = profileIsPunched(profile);
    state = ownWatchIdentity(profile);
    state.state = "up";
    publishWatchState(state);
    // A service is started once the tunnel is up, not when the program is.
    notifyServiceManager("READY=1\n" + serviceStatus(state, session.config.connectToStr()));
    releaseProcessLock();
    try {
        watchTunnel();
    } catch (const KeyboardInterrupt&) {
        tearDown();
        print("\nDisconnected from " + session.config.connectToStr() + ".");
        return 0;
    } catch (...) {
        tearDown();
        throw;
    }
    return 0;
}

// The teardown of every way the watcher ends: nothing of it stays.
void Watcher::tearDown() {
    notifyServiceManager("STOPPING=1\nSTATUS=Disconnecting from " + session.config.connectToStr());
    session.spinner.stop();
    session.tunnel.endDaemons();
    session.tunnel.waitEnded(DAEMON_EXIT_LIMIT);
    safeRemove(OVPN_CREDS);
    removeWatchState();
}

// The ping interval of the running daemon: the last one pushed in the end of
// OpenVPN's log, which also holds it for a tunnel this run took over.
Liveness Watcher::freshLiveness() const {
    std::string tail;
    for (const auto& line : LogFollower::fromStart(OVPN_LOG, LogFollower::POLL_WINDOW).newLines()) tail += line + "\n";
    return Liveness(pushedPing(tail), monotonicNow());
}

void Watcher::watchTunnel() {
    notices = std::make_unique<NetworkNotices>();
    auto network = getActiveNetworkMACIP();
    Liveness liveness = freshLiveness();
    if (const auto limit = liveness.limit())
        LOG_INFO("A tunnel that receives nothing for %d s is repaired", static_cast<int>(*limit));
    else
        LOG_INFO("The device pushes no ping interval: a path that dies in silence is left to OpenVPN");
    log.skipToEnd();
    double suspended = suspendedSeconds();
    HeldProcess daemon = session.tunnel.hold();
    double noticeAt = -1;
    for (;;) {
        pollfd fds[2] = {{notices->fd(), POLLIN, 0}, {daemon.fd(), POLLIN, 0}};
        const int r = poll(fds, daemon.fd() >= 0 ? 2 : 1, noticeAt >= 0 ? SETTLE_TICK_MS : IDLE_TICK_MS);
        if (r < 0 && errno != EINTR) throw Failure(std::string("poll failed: ") + std::strerror(errno));
        checkInterrupt();
        std::optional<WatchFault> fault;
        if ((fds[0].revents & POLLIN) && notices->drain()) noticeAt = monotonicNow();
        if (daemon.fd() < 0 || (fds[1].revents & POLLIN)) fault = WatchFault::DaemonEnded;
        for (const auto& line : log.newLines()) {
            const LogEvent event = classifyLogLine(line);
            if (event == LogEvent::AuthFailed) authenticationFailed();
            if (restartsConnection(event) && !fault) fault = WatchFault::DaemonRestarted;
        }
        const double nowSuspended = suspendedSeconds();
        if (nowSuspended - suspended > SUSPEND_JUMP && !fault) fault = WatchFault::Resumed;
        suspended = nowSuspended;
        if (noticeAt >= 0 && monotonicNow() - noticeAt >= NETWORK_SETTLE) {
            noticeAt = -1;
            const auto now = getActiveNetworkMACIP();
            LOG_DEBUG("Network now %s %s, before %s %s", now.first, now.second, network.first, network.second);
            if (now != network && !fault) fault = WatchFault::NetworkChanged;
        }
        if (liveness.silent(monotonicNow(), receivedBytes()) && !fault) fault = WatchFault::Silent;
        if (!fault) continue;
        repair(*fault);
        network = getActiveNetworkMACIP();
        daemon = session.tunnel.hold();
        log.skipToEnd();
        liveness = freshLiveness();
        notices->drain();
        noticeAt = -1;
        suspended = suspendedSeconds();
    }
}

// Repairs until the tunnel is up again; ends the run only for what no retry
// can mend (an authentication failure, a device refused, a login that cannot
// be renewed).
void Watcher::repair(WatchFault fault) {
    const std::string target = session.config.connectToStr();
    const auto publish = [&target](const WatchState& s) {
        publishWatchState(s);
        notifyServiceManager(serviceStatus(s, target));
    };
    const RepairSteps steps{[this](WatchFault f, std::string& why) { return attemptRepair(f, why); }, publish,
                            announce, [this](double seconds) { return waitForNotice(seconds); }};
    repairUntilUp(state, fault, target, steps, pace);
}

// A back-off: over early when the machine's network changed meanwhile (it
// came back, or moved), which the notices tell once they have settled; the
// tunnel's own device coming and going changes nothing of it.
bool Watcher::waitForNotice(double seconds) {
    const auto network = getActiveNetworkMACIP();
    const double end = monotonicNow() + seconds;
    double noticeAt = -1;
    for (double now = monotonicNow(); now < end; now = monotonicNow()) {
        const double left = noticeAt >= 0 ? std::min(end, noticeAt + NETWORK_SETTLE) - now : end - now;
        pollfd fd{notices->fd(), POLLIN, 0};
        const int r = poll(&fd, 1, static_cast<int>(std::max(left, 0.0) * 1000) + 1);
        if (r < 0 && errno != EINTR) throw Failure(std::string("poll failed: ") + std::strerror(errno));
        checkInterrupt();
        if ((fd.revents & POLLIN) && notices->drain() && noticeAt < 0) noticeAt = monotonicNow();
        if (noticeAt < 0 || monotonicNow() - noticeAt < NETWORK_SETTLE) continue;
        noticeAt = -1;
        if (getActiveNetworkMACIP() != network) return true;
    }
    return false;
}

// One attempt under the lock. Its progress lines (the attempts, the
// negotiations) are held back: a repair that succeeded is the watcher's own
// one line, and only a failed one shows what it went through.
bool Watcher::attemptRepair(WatchFault fault, std::string& why) {
    retakeProcessLock(PROGRAM_NAME,
                      [] { announce("Another run of " + PROGRAM_NAME + " holds the lock: the repair waits for it."); });
    bool up = false;
    std::exception_ptr ending;
    std::string progress;
    {
        ConsoleCapture capture;
        // The connection kept since the last exchange may lead nowhere now.
        session.gateway.startAfresh();
        try {
            up = repairOnce(fault);
            if (!up) why = "the tunnel did not come up";
        } catch (const EndOfRun&) {
            if (session.gateway.unreachable()) why = "the Vorlan SASE cloud could not be reached";
            else ending = std::current_exception();
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
            ending = std::current_exception();
        }
        // A failure may have left a spinner of the attempt drawing.
        session.spinner.stop();
        progress = capture.text();
    }
    if (!up) printRaw(progress);
    releaseProcessLock();
    if (ending) std::rethrow_exception(ending);
    return up;
}

bool Watcher::repairOnce(WatchFault fault) {
    if (!punched && restartDaemonInPlace(fault)) return true;
    return reconnect();
}

// The direct path's restart policy on this run's daemon and log.
bool Watcher::restartDaemonInPlace(WatchFault fault) {
    TunnelDaemon& tunnel = session.tunnel;
    const DirectDaemon daemon{bytesIn, [&tunnel] { tunnel.restartConnection(); }, [this] { return log.newLines(); },
                              [&tunnel] { return tunnel.daemonRuns(); }};
    const DirectRestart outcome = restartDirect(fault, daemon);
    if (outcome == DirectRestart::AuthFailed) authenticationFailed();
    return outcome == DirectRestart::Up;
}

// The device is asked again whether it takes the tunnel; a login the gateway
// no longer accepts is renewed with the remembered credentials.
void Watcher::checkDeviceAgain() {
    session.gateway.clearHttpStatus();
    if (session.device.validateSelection()) return;
    // A login the gateway no longer accepts is renewed with the remembered credentials.
    if (session.gateway.lastHttpStatus() == 401) {
        if (!LoginDialogue(session.config, session.credentials, session.gateway, session.network).renew())
            throw EndOfRun{session.gateway.refusedLoginStatus()};
        if (session.device.validateSelection()) return;
    }
    // A device that is offline or not serving may be back later; one the
    // gateway refuses is not this account's any more.
    throw EndOfRun{session.device.refusedByGateway() ? UNRECOVERABLE_STATUS : 1};
}

// The tunnel made anew: the daemon stopped, the device checked, the machine's
// address and MAC read afresh, and the tunnel brought up as a connect brings
// it up, on the gateway's path unless the old one was punched.
bool Watcher::reconnect() {
    // The old daemon says goodbye for a few seconds; the checks and the
    // negotiation go on meanwhile, and the start waits for its end.
    session.tunnel.endDaemons();
    NetworkIdentity& network = session.network;
    std::tie(network.activeNetworkMAC, network.activeNetworkIP) = getActiveNetworkMACIP();
    checkDeviceAgain();
    session.credentials.open();
    session.credentials.writeOpenVPNCopy(network.activeNetworkMAC, session.gateway.vorlanAuth());
    const BroughtUp up = bringUpTunnel(session, !punched);
    safeRemove(OVPN_CREDS);
    print("");
    if (up != BroughtUp::Not) punched = up == BroughtUp::Punched;
    return up != BroughtUp::Not;
}
