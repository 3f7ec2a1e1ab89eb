// The tunnel: the OpenVPN profile, the daemon's control, and the connect handler.
#include <unistd.h>

#include <climits>
#include <sstream>

#include "client/paths.h"
#include "client/refusal.h"
#include "client/profile.h"
#include "client/resolver.h"
#include "client/trelvpn.h"
#include "client/tunnellog.h"
#include "client/tunnelstate.h"
#include "client/watcher.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/osrelease.h"
#include "utils/package.h"
#include "utils/printable.h"
#include "utils/prompt.h"
#include "utils/safefile.h"
#include "utils/shell.h"
#include "utils/user.h"
#include "utils/utf8.h"

namespace {

const int MAX_WAIT_TIME = 15;    // seconds of polling before a start counts as timed out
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

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The profile of the running daemon, as a line that ends with its own line feed.
std::string daemonProfile(const std::string& pids) {
    const auto found = words(pids);
    for (const auto& pid : found)
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            return "(not known: the process probe answered \"" + trim(pids) + "\")\n";
    if (found.empty()) return "(not known: no OpenVPN process of the tunnel was found)\n";
    if (found.size() > 1) {
        std::string list;
        for (const auto& pid : found) list += (list.empty() ? "" : ", ") + pid;
        return "(not known: " + std::to_string(found.size()) + " OpenVPN processes of the tunnel run: " +
               list + ")\n";
    }
    const std::string profile = daemonProfilePath(static_cast<pid_t>(std::stol(found[0])));
    if (trim(profile).empty()) return "(not known: the OpenVPN process " + found[0] + " has ended)\n";
    return profile + "\n";
}

}  // namespace

// Starts the daemon on the profile and watches its log. True when the tunnel
// came up, false when OpenVPN stopped or the wait ran out.
bool trelVPN::startAndWatch(bool direct) {
    if (!queryPackage(OPENVPN_PACKAGE).installed) {
        print("\nMissing required openvpn debian package! Please install it and retry.");
        throw EndOfRun{1};
    }
    printRaw(std::string("\b\nAttempting ") + (direct ? "direct " : "Trel") + "VPN connection to " +
             connectToStr + " ...  ");
    spinner->start();
    waitForExitingDaemons();
    const TunnelLog log(OVPN_LOG);
    shellCmdOutput(std::vector<std::string>{"openvpn", "--daemon", "trelvpn", "--config", ovpnConfigFile});
    interruptibleSleep(START_PAUSE);

    std::string previous;
    for (int tenths = 0; tenths < MAX_WAIT_TIME * POLLS_PER_SECOND; ++tenths) {
        interruptibleSleep(SLEEP_TIME);
        const std::string lastLogLines = log.lastLines(LOG_LINES);
        if (lastLogLines != previous) LOG_DEBUG("lastLogLines =>\n%s", lastLogLines);
        previous = lastLogLines;
        switch (logVerdict(lastLogLines)) {
            case LogVerdict::AuthFailed:
                endAttempt(*spinner, "\bFAILED!");
                LOG_ERROR("Authentication failure!");
                print("\nAuthentication failure! Please check your username/password and retry.");
                throw EndOfRun{1};
            case LogVerdict::Stopped:
                return stoppedUnexpectedly(*spinner);
            case LogVerdict::Completed:
                return cameUp(*spinner, log);
            case LogVerdict::None:
                break;
        }
        if (tenths % POLLS_PER_SECOND == 0 && pathExists(TUNNEL_DEVICE)) return cameUp(*spinner, log);
        // A daemon killed outright writes no last line: without this the
        // wait would run out for a tunnel that can no longer come.
        if (tenths % POLLS_PER_SECOND == 0 && tunnelDaemonPids().empty() &&
            logVerdict(log.lastLines(LOG_LINES)) == LogVerdict::None) {
            LOG_ERROR("The OpenVPN process of the tunnel ended without a word in its log");
            return stoppedUnexpectedly(*spinner);
        }
    }
    endAttempt(*spinner, "\bTIMEOUT!");
    LOG_ERROR("%s", std::string(direct ? "Direct " : "") + "Vorlan SASE Client connection timed-out!");
    return false;
}

bool trelVPN::openvpn(const std::string& event, bool direct) {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}, {"event", event}, {"direct", direct}});
    if (event == "connect") {
        tunnelUp = false;
        tunnelUp = startAndWatch(direct);
        return tunnelUp;
    }
    if (event == "disconnect") {
        logoutLocalSession();
        if (trelVPNActive || (args.disconnect && endedAWatcher())) {
            print("\nDisconnected from " + connectToStr + ".");
            // The tunnel of the start-up is gone: a later teardown has nothing to announce.
            trelVPNActive = false;
        } else if (pathExists(LOCAL_MARKER)) {
            print("\nDisconnected from the company network.");
            safeRemove(LOCAL_MARKER);
        } else if (args.disconnect) {
            print("\nNo active Vorlan SASE Client connection found.");
        }
        stopTunnelDaemons();
        forgetDns();
        tunnelUp = false;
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
    } else if (trelVPNActive) {
        print("\tConnected to " + connectToStr);
        print("\tUsing config " + printable(daemonProfile(trelVPNPid), true));
        print(printable(statusReport(OVPN_STATUS), true));
        const TunnelState state = readTunnelState(trelVPNPid, STATE_PATH, OVPN_LOG, OVPN_STATUS);
        print("\t" + statisticsNote(state.statistics, std::time(nullptr)));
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

// A daemon's down script takes its DNS settings back; one killed outright
// never runs it.
void trelVPN::forgetDns() {
    if (!pathExists(DNS_MARKER)) return;
    forgetTunnelDns();
    safeRemove(DNS_MARKER);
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

// The profile runs as root with scripts allowed: a gateway value that smuggled
// a line into it would run code as root. Such a device is refused and the run
// ends without a profile.
void trelVPN::validateTunnelParameters() const {
    const std::string problem = tunnelConfigProblem(vpnConfig);
    if (problem.empty()) return;
    const std::string text = REFUSAL + "The tunnel parameters of " + connectToStr + " are unusable: " + problem + ".";
    print("\n" + text);
    LOG_ERROR("%s", text);
    throw EndOfRun{1};
}

void trelVPN::writeProfile() {
    validateTunnelParameters();
    ProfileFacts facts;
    facts.credsFile = OVPN_CREDS;
    facts.statusFile = OVPN_STATUS;
    facts.logFile = OVPN_LOG;
    facts.deviceName = profileHostName();
    facts.macAddress = activeNetworkMAC;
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
    writeProfile();
    if (!args.skip && openvpn("connect", true)) {
        print("\nConnected to " + connectToStr + ".");
        return;
    }
    openvpn("disconnect");
    if (isUdpProtocol(vpnConfig["Protocol"].get<std::string>())) {
        tryTrelVPN();
    } else {
        print("\nCannot attempt Vorlan SASE Client negotiations via TCP protocol.\nVPN " +
              std::string(trelCfg["connectTo"].value("conType", "") == "VPN" ? "In" : "User") + " protocol on " +
              connectToStr + " needs to be set to UDP! Exiting ...");
    }
    // Ending without a tunnel is a failure of the connect request, not the user's choice.
    if (!tunnelUp) throw EndOfRun{1};
}
