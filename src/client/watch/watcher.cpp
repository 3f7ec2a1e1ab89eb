// The watcher: after a connect with --watch the run stays, notices what
// breaks the tunnel (the daemon ending or restarting, a network change, a
// resume from suspend) and repairs it, without holding the single-instance
// lock between repairs.
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "client/gateway/login.h"
#include "client/session/trelvpn.h"
#include "client/store/paths.h"
#include "client/store/watchrecord.h"
#include "client/tunnel/profile.h"
#include "client/tunnel/tunnellog.h"
#include "client/tunnel/tunnelstate.h"
#include "client/watch/watchrepair.h"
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
#include "utils/spinner.h"
#include "utils/user.h"

namespace {

const std::string PROGRAM = "vorlan-sase";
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

unsigned long long bytesIn() {
    auto stats = statusStatistics(pathExists(OVPN_STATUS) ? safeReadFile(OVPN_STATUS) : "");
    return stats ? stats->bytesIn : 0;
}

[[noreturn]] void authenticationFailed() {
    LOG_ERROR("Authentication failure!");
    print("\nAuthentication failure! Please check your username/password and retry.");
    throw EndOfRun{1};
}

}  // namespace

// A watcher without a terminal cannot ask for anything: it needs what it
// would ask for before it starts.
void trelVPN::prepareUnattended() {
    if (isatty(STDIN_FILENO)) return;
    unattended = true;
    if (args.username.empty() && !credentials.known()) {
        const std::string text = "A watcher without a terminal needs remembered credentials: connect once with -r.";
        print(text);
        LOG_ERROR("%s", text);
        throw EndOfRun{1};
    }
    if (!args.target.empty()) return;
    const json& to = config.connectTo();
    if (!to.is_object() || !to.contains("SerialNum") || !to["SerialNum"].is_string()) {
        const std::string text = "A watcher without a terminal needs a stored device: connect once with -t.";
        print(text);
        LOG_ERROR("%s", text);
        throw EndOfRun{1};
    }
    device.setTarget(to["SerialNum"].get<std::string>());
}

int trelVPN::watch() {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}});
    // What the connect held: the watcher must not keep other runs waiting.
    config.release();
    credentials.release();
    spinner.stop();
    tunnel.forgetActive();
    interruptOnTerminate();
    print("Watching the tunnel to " + config.connectToStr() + "; press Ctrl-C or run \"" + PROGRAM +
          " -d\" to disconnect.");
    WatchState state{getpid(), "up", 0, std::nullopt};
    publishWatchState(state);
    releaseProcessLock();
    try {
        watchTunnel(state);
    } catch (const KeyboardInterrupt&) {
        endWatch();
        print("\nDisconnected from " + config.connectToStr() + ".");
        return 0;
    } catch (...) {
        endWatch();
        throw;
    }
    return 0;
}

// The teardown of every way the watcher ends: nothing of it stays.
void trelVPN::endWatch() {
    spinner.stop();
    tunnel.endDaemons();
    tunnel.waitEnded(DAEMON_EXIT_LIMIT);
    safeRemove(OVPN_CREDS);
    removeWatchState();
}

void trelVPN::watchTunnel(WatchState& state) {
    NetworkNotices notices;
    auto network = getActiveNetworkMACIP();
    LogFollower log(OVPN_LOG);
    double suspended = suspendedSeconds();
    HeldProcess daemon = tunnel.hold();
    double noticeAt = -1;
    for (;;) {
        pollfd fds[2] = {{notices.fd(), POLLIN, 0}, {daemon.fd(), POLLIN, 0}};
        const int r = poll(fds, daemon.fd() >= 0 ? 2 : 1, noticeAt >= 0 ? SETTLE_TICK_MS : IDLE_TICK_MS);
        if (r < 0 && errno != EINTR) throw Failure(std::string("poll failed: ") + std::strerror(errno));
        checkInterrupt();
        std::optional<WatchFault> fault;
        if ((fds[0].revents & POLLIN) && notices.drain()) noticeAt = monotonicNow();
        if (daemon.fd() < 0 || (fds[1].revents & POLLIN)) fault = WatchFault::DaemonEnded;
        for (const auto& line : log.newLines()) {
            const LogEvent event = classifyLogLine(line);
            if (event == LogEvent::AuthFailed) authenticationFailed();
            if (event == LogEvent::Restart && !fault) fault = WatchFault::DaemonRestarted;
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
        if (!fault) continue;
        repairUntilUp(state, *fault, log);
        network = getActiveNetworkMACIP();
        daemon = tunnel.hold();
        log.skipToEnd();
        notices.drain();
        noticeAt = -1;
        suspended = suspendedSeconds();
    }
}

// Repairs until the tunnel is up again; ends the run only for what no retry
// can mend (an authentication failure, a device refused, a login that cannot
// be renewed).
void trelVPN::repairUntilUp(WatchState& state, WatchFault fault, LogFollower& log) {
    const RepairSteps steps{[&](WatchFault f, std::string& why) { return attemptRepair(f, log, why); }, publishWatchState,
                            announce};
    ::repairUntilUp(state, fault, config.connectToStr(), steps);
}

bool trelVPN::attemptRepair(WatchFault fault, LogFollower& log, std::string& why) {
    retakeProcessLock(PROGRAM);
    bool up = false;
    // The connection kept since the last exchange may lead nowhere now.
    gateway.startAfresh();
    try {
        up = repairOnce(fault, log);
        if (!up) why = "the tunnel did not come up";
    } catch (const EndOfRun&) {
        if (!gateway.unreachable()) throw;
        why = "the Vorlan SASE cloud could not be reached";
    } catch (const std::exception& e) {
        why = e.what();
    }
    // A failure may have left a spinner of the attempt drawing.
    spinner.stop();
    releaseProcessLock();
    return up;
}

bool trelVPN::repairOnce(WatchFault fault, LogFollower& log) {
    const std::string& profile = tunnel.profileFile();
    const bool punched = profile.empty() || !pathExists(profile)
                             ? false
                             : profilePath(safeReadFile(profile)).value_or(TunnelPath{}).punched;
    if (!punched && restartDirect(fault, log)) return true;
    return reconnect(punched);
}

// The direct path's restart on this run's daemon and log.
bool trelVPN::restartDirect(WatchFault fault, LogFollower& log) {
    const DirectDaemon daemon{bytesIn, [this] { tunnel.restartConnection(); }, [&] { return log.newLines(); },
                              [this] { return tunnel.daemonRuns(); }};
    const DirectRestart outcome = ::restartDirect(fault, daemon);
    if (outcome == DirectRestart::AuthFailed) authenticationFailed();
    return outcome == DirectRestart::Up;
}

// The device is asked again whether it takes the tunnel; a login the gateway
// no longer accepts is renewed with the remembered credentials.
void trelVPN::checkDeviceAgain() {
    gateway.clearHttpStatus();
    if (device.validateSelection()) return;
    // A login the gateway no longer accepts is renewed with the remembered credentials.
    if (gateway.lastHttpStatus() == 401) {
        if (!LoginDialogue(config, credentials, gateway, network).renew()) throw EndOfRun{1};
        if (device.validateSelection()) return;
    }
    throw EndOfRun{1};
}

// The tunnel made anew: the daemon stopped, the device checked, the machine's
// address and MAC read afresh, the profile written, and the path negotiated
// again when it was punched (or when a direct start fails).
bool trelVPN::reconnect(bool punched) {
    // The old daemon says goodbye for a few seconds; the checks and the
    // negotiation go on meanwhile, and the start waits for its end.
    tunnel.endDaemons();
    std::tie(network.activeNetworkMAC, network.activeNetworkIP) = getActiveNetworkMACIP();
    checkDeviceAgain();
    credentials.open();
    credentials.writeOpenVPNCopy(network.activeNetworkMAC, gateway.vorlanAuth());
    tunnel.writeProfile(device.parameters(), config.connectToStr(), network.activeNetworkMAC);
    if (punched || !openvpn("connect", true)) {
        openvpn("disconnect");
        if (isUdpProtocol(device.parameters().at("Protocol").get<std::string>()))
            traversal.tryTrelVPN(args.delay, tunnelEvents());
    }
    safeRemove(OVPN_CREDS);
    print("");
    return tunnel.up();
}
