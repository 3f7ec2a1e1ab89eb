// The tunnel: the OpenVPN daemon (its profile, start, watch and stop), and
// the session's tunnel events and connect handler.
#include "client/tunnel.h"

#include <unistd.h>

#include <climits>
#include <sstream>

#include "client/daemons.h"
#include "client/paths.h"
#include "client/profile.h"
#include "client/refusal.h"
#include "client/resolver.h"
#include "client/trelvpn.h"
#include "client/tunnellog.h"
#include "client/tunnelstate.h"
#include "client/watcher.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/netprobe.h"
#include "utils/osrelease.h"
#include "utils/package.h"
#include "utils/printable.h"
#include "utils/prompt.h"
#include "utils/safefile.h"
#include "utils/shell.h"
#include "utils/spinner.h"
#include "utils/user.h"
#include "utils/utf8.h"

namespace {

const double SLEEP_TIME = 0.1;   // seconds between polls
const int POLLS_PER_SECOND = 10;
const double START_PAUSE = 1;    // seconds between the daemon's start and the first poll
const int LOG_LINES = 5;
// A killed daemon lives on for 2 to 4 s sending its exit notification and
// keeps the device name busy meanwhile; a new start waits that long at most.
const int EXIT_WAIT_POLLS = 60;

const char* TUNNEL_DEVICE = "/sys/class/net/trelvpn";
const char* OPENVPN_PACKAGE = "openvpn";
const char* APP_PACKAGE = "vorlan-sase";

std::string osName() {
    std::string name = trim(osPrettyName());
    for (auto& c : name)
        if (std::isspace(static_cast<unsigned char>(c))) c = '_';
    return name;
}

void waitForExitingDaemons() {
    for (int polls = 0; !tunnelDaemonPids().empty(); ++polls) {
        if (polls == EXIT_WAIT_POLLS) {
            LOG_WARNING("OpenVPN processes of the tunnel are still running; starting anyway");
            return;
        }
        interruptibleSleep(SLEEP_TIME);
    }
}

// The spinner stops before the result word erases its last glyph.
void endAttempt(spinnerThread& spinner, const std::string& resultWord) {
    spinner.stop();
    print(resultWord);
}

// The tunnel is up and its up script has run: pushed DNS settings that no
// resolver manager took are said once; those that resolvconf took are
// marked, so that a disconnect can take them back from a killed daemon.
bool cameUp(spinnerThread& spinner, const TunnelLog& log) {
    endAttempt(spinner, "\bsucceeded.");
    const PushedDns pushed = pushedDnsOf(log.sinceStart());
    if (!pushed.any()) return true;
    LOG_DEBUG("DNS settings pushed by the device => %s",
              json{{"servers", pushed.servers}, {"domains", pushed.domains}});
    const ResolverManager manager = findResolverManager();
    if (!manager.applies) {
        print(std::string("\n") + DNS_NOT_APPLIED);
        LOG_WARNING("%s", DNS_NOT_APPLIED);
    } else if (manager.name != "systemd-resolved") {
        safeTouch(DNS_MARKER, 0600);
    }
    return true;
}

bool stoppedUnexpectedly(spinnerThread& spinner) {
    endAttempt(spinner, "\bFAILED!");
    LOG_ERROR("Vorlan SASE Client connection terminated unexpectedly!");
    print("\nVorlan SASE Client connection terminated unexpectedly!");
    return false;
}

// The profile of the running daemon, or what is not known of it and why; on
// one line, whatever the process's command line holds.
std::string daemonProfileText(const TunnelState& state) {
    if (!state.daemonPid) return printable("(not known: " + state.daemonUnknown + ")");
    const std::string profile = daemonProfilePath(*state.daemonPid);
    if (profile.empty()) return "(not known: the OpenVPN process " + std::to_string(*state.daemonPid) + " has ended)";
    return printable(profile);
}

}  // namespace

std::string TunnelDaemon::trelVPNPid() const {
    std::string text;
    for (pid_t pid : pids_) text += (text.empty() ? "" : "\n") + std::to_string(pid);
    return text;
}

void TunnelDaemon::probe() {
    pids_ = tunnelDaemonPids();
    active_ = interfaceHasAddress("trelvpn");
}

TunnelState TunnelDaemon::state() const { return readTunnelState(pids_, STATE_PATH, OVPN_LOG, OVPN_STATUS); }

StartPoll startPoll(int poll, const StartPollLook& look) {
    switch (look.logVerdict()) {
        case LogVerdict::AuthFailed: return StartPoll::AuthFailed;
        case LogVerdict::Stopped: return StartPoll::Stopped;
        case LogVerdict::Completed: return StartPoll::Up;
        case LogVerdict::None: break;
    }
    const StartPoll undecided = poll + 1 >= START_POLLS ? StartPoll::TimedOut : StartPoll::Wait;
    if (poll % POLLS_PER_SECOND != 0) return undecided;
    if (look.deviceExists()) return StartPoll::Up;
    // A daemon killed outright writes no last line: without this the wait
    // would run out for a tunnel that can no longer come.
    if (!look.daemonRuns() && look.logVerdictAgain() == LogVerdict::None) return StartPoll::DaemonEnded;
    return undecided;
}

bool TunnelDaemon::start(bool direct, const std::string& connectToStr, spinnerThread& spinner) {
    up_ = false;
    if (!queryPackage(OPENVPN_PACKAGE).installed) {
        print("\nMissing required openvpn debian package! Please install it and retry.");
        throw EndOfRun{1};
    }
    printRaw(std::string("\b\nAttempting ") + (direct ? "direct " : "Trel") + "VPN connection to " +
             connectToStr + " ...  ");
    spinner.start();
    waitForExitingDaemons();
    const TunnelLog log(OVPN_LOG);
    shellCmdOutput(std::vector<std::string>{OPENVPN_EXECUTABLE, "--daemon", "trelvpn", "--config", ovpnConfigFile});
    interruptibleSleep(START_PAUSE);

    std::string lines, previous;
    const StartPollLook look{
        [&] {
            lines = log.lastLines(LOG_LINES);
            if (lines != previous) LOG_DEBUG("lastLogLines =>\n%s", lines);
            previous = lines;
            return logVerdict(lines);
        },
        [] { return pathExists(TUNNEL_DEVICE); },
        [] { return !tunnelDaemonPids().empty(); },
        [&] {
            lines = log.lastLines(LOG_LINES);
            return logVerdict(lines);
        }};
    for (int poll = 0;; ++poll) {
        interruptibleSleep(SLEEP_TIME);
        switch (startPoll(poll, look)) {
            case StartPoll::Wait:
                break;
            case StartPoll::AuthFailed:
                endAttempt(spinner, "\bFAILED!");
                LOG_ERROR("Authentication failure!");
                print("\nAuthentication failure! Please check your username/password and retry.");
                throw EndOfRun{1};
            case StartPoll::Stopped:
                return stoppedUnexpectedly(spinner);
            case StartPoll::Up:
                return up_ = cameUp(spinner, log);
            case StartPoll::DaemonEnded: {
                // OpenVPN's last line says why it gave up, e.g. "Exiting due to fatal error".
                const std::string last = lastLinesOf(lines, 1);
                if (last.empty()) LOG_ERROR("The OpenVPN process of the tunnel ended without a word in its log");
                else LOG_ERROR("The OpenVPN process of the tunnel ended: %s", printable(trim(last)));
                return stoppedUnexpectedly(spinner);
            }
            case StartPoll::TimedOut:
                endAttempt(spinner, "\bTIMEOUT!");
                LOG_ERROR("%s", std::string(direct ? "Direct " : "") + "Vorlan SASE Client connection timed-out!");
                return false;
        }
    }
}

void TunnelDaemon::stop() {
    stopTunnelDaemons();
    forgetDns();
    up_ = false;
}

// A daemon's down script takes its DNS settings back; one killed outright
// never runs it.
void TunnelDaemon::forgetDns() {
    if (!pathExists(DNS_MARKER)) return;
    forgetTunnelDns();
    safeRemove(DNS_MARKER);
}

// The profile runs as root with scripts allowed: a gateway value that smuggled
// a line into it would run code as root. Such a device is refused and the run
// ends without a profile.
void TunnelDaemon::validateTunnelParameters(const json& vpnConfig, const std::string& connectToStr) const {
    const std::string problem = tunnelConfigProblem(vpnConfig);
    if (problem.empty()) return;
    const std::string text = REFUSAL + "The tunnel parameters of " + connectToStr + " are unusable: " + problem + ".";
    print("\n" + text);
    LOG_ERROR("%s", text);
    throw EndOfRun{1};
}

void TunnelDaemon::writeProfile(const json& vpnConfig, const std::string& connectToStr, const std::string& mac) {
    validateTunnelParameters(vpnConfig, connectToStr);
    ProfileFacts facts;
    facts.credsFile = OVPN_CREDS;
    facts.statusFile = OVPN_STATUS;
    facts.logFile = OVPN_LOG;
    facts.deviceName = profileHostName();
    facts.macAddress = mac;
    facts.osVersion = osName();
    const PackageRecord app = queryPackage(APP_PACKAGE);
    facts.appVersion = app.installed ? app.version : "";
    facts.dnsScript = dnsScriptFor(findResolverManager());
    const std::string text = renderProfile(vpnConfig, facts);
    // Root-only directory: the user cannot swap the file before OpenVPN reads it.
    ovpnConfigFile = STATE_PATH + vpnConfig["Hostname"].get<std::string>() + ".ovpn";
    safeWriteFile(ovpnConfigFile, text, 0600);
    safeChmod(ovpnConfigFile, 0600);
    LOG_DEBUG("Profile written to %s", ovpnConfigFile);
}

bool trelVPN::openvpn(const std::string& event, bool direct) {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}, {"event", event}, {"direct", direct}});
    if (event == "connect") return tunnel.start(direct, connectToStr, *spinner);
    if (event == "disconnect") {
        logoutLocalSession();
        if (tunnel.active() || (args.disconnect && endedAWatcher())) {
            print("\nDisconnected from " + connectToStr + ".");
            // The tunnel of the start-up is gone: a later teardown has nothing to announce.
            tunnel.forgetActive();
        } else if (pathExists(LOCAL_MARKER)) {
            print("\nDisconnected from the company network.");
            safeRemove(LOCAL_MARKER);
        } else if (args.disconnect) {
            print("\nNo active Vorlan SASE Client connection found.");
        }
        tunnel.stop();
        return true;
    }
    if (event == "status") {
        printStatus();
        return true;
    }
    throw Failure("Unknown tunnel event '" + event + "'");
}

void trelVPN::printStatus() {
    print("\nVorlan SASE Client STATUS");
    if (pathExists(LOCAL_MARKER)) {
        print("\tLocally connected to the company network");
    } else if (tunnel.active()) {
        print("\tConnected to " + connectToStr);
        const TunnelState state = tunnel.state();
        print("\tUsing config " + daemonProfileText(state) + "\n");
        print(printable(statusReport(OVPN_STATUS), true));
        print("\t" + statisticsNote(state, std::time(nullptr)));
        if (const auto watcher = runningWatcher()) print("\t" + watchStatusLine(*watcher));
    } else if (const auto watcher = runningWatcher()) {
        // The watcher's daemon between two starts: ending it would undo the repair.
        print("\tBeing repaired: the tunnel to " + connectToStr + " is not up yet");
        print("\t" + watchStatusLine(*watcher));
    } else {
        print("\tNot connected");
        openvpn("disconnect");
    }
}

// A session on the company network ends at the gateway, with the token that
// the connect run kept for it.
void trelVPN::logoutLocalSession() {
    if (!pathExists(LOCAL_MARKER) || !pathExists(TOKEN_FILE)) return;
    const std::string token = readTokenFile();
    loginData = json{{"auth_token", token}};
    restAPI("account/logout-sase-user", "post", accountBody(token));
    safeRemove(TOKEN_FILE);
}

void trelVPN::handleConnect() {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}});
    if (truthy(loginData, "local")) {
        print("\nLocally connected to the company network.");
        if (!pathExists(LOCAL_MARKER)) safeTouch(LOCAL_MARKER, 0644);
        return;
    }
    if (pathExists(LOCAL_MARKER)) safeRemove(LOCAL_MARKER);
    for (;;) {
        connectToSelection();
        if (validateSelection()) break;
        if (!askYesNo("\nDo you want to select a different Vorlan Core? (Y*/N): ", true))
            throw EndOfRun{0};
        args.target.clear();
    }
    tunnel.writeProfile(vpnConfig, connectToStr, activeNetworkMAC);
    if (!args.skip && openvpn("connect", true)) {
        print("\nConnected to " + connectToStr + ".");
        return;
    }
    openvpn("disconnect");
    const std::string protocol = vpnConfig["Protocol"].get<std::string>();
    const std::string server =
        std::string("VPN ") + (trelCfg["connectTo"].value("conType", "") == "VPN" ? "In" : "User") + " protocol on " +
        connectToStr;
    if (!isUdpProtocol(protocol)) {
        print("\nCannot attempt Vorlan SASE Client negotiations via TCP protocol.\n" + server +
              " needs to be set to UDP! Exiting ...");
    } else if (isIpv6Protocol(protocol)) {
        // The punched path is IPv4 (candidates and STUN alike): OpenVPN on udp6 could not use it.
        print("\nCannot attempt Vorlan SASE Client negotiations via IPv6: NAT traversal needs IPv4.\n" + server +
              " needs to be set to UDP or UDP4! Exiting ...");
    } else {
        tryTrelVPN();
    }
    // Ending without a tunnel is a failure of the connect request, not the user's choice.
    if (!tunnel.up()) throw EndOfRun{1};
}
