// TunnelDaemon, the owner of the tunnel's OpenVPN daemon: its profile, its
// start (the decision of each poll, read from the daemon's log as the start
// sees it), the watcher's actions on it, its stop and the start-up's probe.
#include "client/tunnel/tunnel.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <sstream>

#include "client/gateway/refusal.h"
#include "client/store/paths.h"
#include "client/tunnel/daemons.h"
#include "client/tunnel/ovpn_template.h"
#include "client/tunnel/profile.h"
#include "client/tunnel/resolver.h"
#include "client/tunnel/tunnellog.h"
#include "client/tunnel/tunnelstate.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/netprobe.h"
#include "utils/osrelease.h"
#include "utils/package.h"
#include "utils/printable.h"
#include "utils/safefile.h"
#include "utils/shell.h"
#include "utils/spinner.h"
#include "utils/user.h"
#include "utils/utf8.h"

namespace {

const double SLEEP_TIME = 0.1;   // seconds between polls
const int POLLS_PER_SECOND = 10;
const double START_PAUSE = 1;    // seconds between the daemon's start and the first poll
// A start's lines up to its completion hold a few KiB; this bound leaves them room.
const size_t START_HEAD = 64 * 1024;
// A killed daemon lives on for 2 to 4 s sending its exit notification and
// keeps the device name busy meanwhile; a new start waits that long at most.
const int EXIT_WAIT_POLLS = 60;

const char* TUNNEL_DEVICE = "/sys/class/net/trelvpn";
const char* OPENVPN_PACKAGE = "openvpn";
const std::string& APP_PACKAGE = PROGRAM_NAME;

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
void endAttempt(Spinner& spinner, const std::string& resultWord) {
    spinner.stop();
    print(resultWord);
}

// The tunnel is up and its up script has run: pushed DNS settings that no
// resolver manager took are said once; those that resolvconf took are
// marked, so that a disconnect can take them back from a killed daemon.
bool cameUp(Spinner& spinner, StartLog& log) {
    endAttempt(spinner, "\bsucceeded.");
    // The device may have told the poll first: the lines written up to now count too.
    log.readOn();
    const PushedDns pushed = pushedDnsOf(log.head());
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

bool stoppedUnexpectedly(Spinner& spinner) {
    endAttempt(spinner, "\bFAILED!");
    LOG_ERROR("Vorlan SASE Client connection terminated unexpectedly!");
    print("\nVorlan SASE Client connection terminated unexpectedly!");
    return false;
}

}  // namespace

std::string daemonProfileText(const TunnelState& state) {
    if (!state.daemonPid) return printable("(not known: " + state.daemonUnknown + ")");
    const std::string profile = daemonProfilePath(*state.daemonPid);
    if (profile.empty()) return "(not known: the OpenVPN process " + std::to_string(*state.daemonPid) + " has ended)";
    return printable(profile);
}

void TunnelDaemon::probe() {
    trelVPNPid = tunnelDaemonPids();
    active_ = interfaceHasAddress("trelvpn");
}

TunnelState TunnelDaemon::state() const { return readTunnelState(trelVPNPid, STATE_PATH, OVPN_LOG, OVPN_STATUS); }

StartLog::StartLog(const std::string& path) : log_(path) {}

LogVerdict StartLog::readOn() {
    const std::vector<std::string> lines = log_.newLines();
    if (lines.empty()) return verdict_;
    std::string text;
    for (const auto& line : lines) text += line + '\n';
    LOG_DEBUG("lastLogLines =>\n%s", text);
    head_ += text.substr(0, START_HEAD - std::min(head_.size(), START_HEAD));
    last_ = lines.back();
    verdict_ = std::max(verdict_, logVerdict(lines));
    return verdict_;
}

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

bool TunnelDaemon::start(bool direct, const std::string& connectToStr, Spinner& spinner) {
    up_ = false;
    if (!queryPackage(OPENVPN_PACKAGE).installed) {
        print("\nMissing required openvpn debian package! Please install it and retry.");
        throw EndOfRun{1};
    }
    printRaw(std::string("\b\nAttempting ") + (direct ? "direct " : "Trel") + "VPN connection to " +
             connectToStr + " ...  ");
    spinner.start();
    waitForExitingDaemons();
    StartLog log(OVPN_LOG);
    shellCmdOutput(std::vector<std::string>{OPENVPN_EXECUTABLE, "--daemon", "trelvpn", "--config", ovpnConfigFile});
    interruptibleSleep(START_PAUSE);

    const StartPollLook look{[&] { return log.readOn(); }, [] { return pathExists(TUNNEL_DEVICE); },
                             [] { return !tunnelDaemonPids().empty(); }, [&] { return log.readOn(); }};
    for (int poll = 0;; ++poll) {
        interruptibleSleep(SLEEP_TIME);
        switch (startPoll(poll, look)) {
            case StartPoll::Wait:
                break;
            case StartPoll::AuthFailed:
                endAttempt(spinner, "\bFAILED!");
                LOG_ERROR("Authentication failure!");
                print("\nAuthentication failure! Please check your username/password and retry.");
                throw EndOfRun{UNRECOVERABLE_STATUS};
            case StartPoll::Stopped:
                return stoppedUnexpectedly(spinner);
            case StartPoll::Up:
                return up_ = cameUp(spinner, log);
            case StartPoll::DaemonEnded: {
                // OpenVPN's last line says why it gave up, e.g. "Exiting due to fatal error".
                const auto& last = log.lastLine();
                if (!last) LOG_ERROR("The OpenVPN process of the tunnel ended without a word in its log");
                else LOG_ERROR("The OpenVPN process of the tunnel ended: %s", printable(trim(*last)));
                return stoppedUnexpectedly(spinner);
            }
            case StartPoll::TimedOut:
                endAttempt(spinner, "\bTIMEOUT!");
                LOG_ERROR("%s", std::string(direct ? "Direct " : "") + "Vorlan SASE Client connection timed-out!");
                return false;
        }
    }
}

void TunnelDaemon::endDaemons() const { signalProfileDaemons(ovpnConfigFile, SIGTERM); }

void TunnelDaemon::restartConnection() const { signalProfileDaemons(ovpnConfigFile, SIGUSR1); }

std::vector<pid_t> TunnelDaemon::ownDaemonPids() const {
    return ovpnConfigFile.empty() ? tunnelDaemonPids() : profileDaemonPids(ovpnConfigFile);
}

bool TunnelDaemon::daemonRuns() const { return !ownDaemonPids().empty(); }

HeldProcess TunnelDaemon::hold() const {
    const auto pids = ownDaemonPids();
    return HeldProcess(pids.empty() ? 0 : pids.front());
}

void TunnelDaemon::waitEnded(double limit) const {
    for (double waited = 0; daemonRuns() && waited < limit; waited += SLEEP_TIME) interruptibleSleep(SLEEP_TIME);
}

void TunnelDaemon::stop() {
    stopTunnelDaemons();
    forgetDns();
    // A relayed tunnel's forwarder ends with its daemon; the record of its relay goes now.
    if (pathExists(RELAY_RECORD)) safeRemove(RELAY_RECORD);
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

void TunnelDaemon::writeProfile(const json& vpnConfig, const std::string& connectToStr, const std::string& mac,
                                bool watched) {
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
    facts.dnsScript = dnsScript();
    const std::string text = renderProfile(vpnConfig, facts) + (watched ? WATCHED_PROFILE_LINES : "");
    // Root-only directory: the user cannot swap the file before OpenVPN reads it.
    ovpnConfigFile = STATE_PATH + vpnConfig["Hostname"].get<std::string>() + ".ovpn";
    safeWriteFile(ovpnConfigFile, text, 0600);
    safeChmod(ovpnConfigFile, 0600);
    LOG_DEBUG("Profile written to %s", ovpnConfigFile);
}
