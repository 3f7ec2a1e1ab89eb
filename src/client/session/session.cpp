// Start-up, request dispatch and close of the session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "client/gateway/login.h"
#include "client/relay/relayedtunnel.h"
#include "client/session/trelvpn.h"
#include "client/store/paths.h"
#include "client/store/watchrecord.h"
#include "client/tunnel/tunnellog.h"
#include "utils/clock.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/lockfile.h"
#include "utils/log.h"
#include "utils/netprobe.h"
#include "utils/printable.h"
#include "utils/prompt.h"
#include "utils/safefile.h"
#include "utils/user.h"

namespace {

bool isRoot() {
    const char* sudoUid = std::getenv("SUDO_UID");
    return (sudoUid && *sudoUid) || geteuid() == 0;
}

}  // namespace

std::string trelVPN::selfText() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<trelVPN object at %p>", static_cast<const void*>(this));
    return buf;
}

trelVPN::trelVPN(const Args& a) : args(a) {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}, {"args", a.toJson()}});
    prepareFiles();
    config.load(args.env);
    const std::string env = config.env();
    if (env != "production" && !args.json) print("*** Running in " + env + " environment ***");
    requireKnownEnvironment(env, CONFIG_FILE);
    credentials.useEnvironment(env);
    credentials.open();

    if (!isRoot()) {
        print("You need to run this script with sudo or as root.");
        // A script that asked for JSON must not read the refusal as a state.
        throw EndOfRun{args.json ? 1 : 0};
    }
    prepareStateDir();
    tunnel.probe();
    if (!args.status) readNetwork();
    config.readStoredChoice();
    device.setTarget(args.target);
    if (config.rememberMe() || (args.disconnect && pathExists(LOCAL_MARKER))) credentials.readRemembered();
}

// A status shows no network identity: it reads one only for what it may go
// on to do, a company-network logout or rewriting remembered credentials.
void trelVPN::readNetwork() {
    if (networkRead) return;
    std::tie(network.activeNetworkMAC, network.activeNetworkIP) = getActiveNetworkMACIP();
    networkRead = true;
}

// Directories and files in the home, handed to the invoking user.
void trelVPN::prepareFiles() {
    safeMakeDirsForUser(CONFIG_PATH, 1);
    ::close(safeTouchForUser(CONFIG_FILE, O_WRONLY, 0644, false));
    ::close(safeTouchForUser(CREDS_FILE, O_WRONLY, 0600, true));
}

// The root-only directory for the files OpenVPN opens as root. Made after the
// root check: an unprivileged run could not create it and is refused anyway.
void trelVPN::prepareStateDir() {
    safeMakeDirs(STATE_PATH);
    int fd = safeOpenDir(STATE_PATH);
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && fchown(fd, 0, 0) == 0 && fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!ok) throw Failure("Cannot prepare directory " + STATE_PATH);
    safeTouch(OVPN_STATUS, 0600);
    safeTouch(OVPN_LOG, 0600);
}

trelVPN* trelVPN::enter() {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}});
    if (!args.connect) return this;
    if (args.watch) prepareUnattended();
    offerToEndActiveConnection();
    if (!LoginDialogue(config, credentials, gateway, network).run(args)) return nullptr;
    credentials.writeOpenVPNCopy(network.activeNetworkMAC, gateway.vorlanAuth());
    return this;
}

// A watcher without a terminal cannot ask for anything: it needs what it
// would ask for before it starts.
void trelVPN::prepareUnattended() {
    if (isatty(STDIN_FILENO)) return;
    unattended = true;
    if (args.username.empty() && !credentials.known()) {
        const std::string text = "A watcher without a terminal needs remembered credentials: connect once with -r.";
        print(text);
        LOG_ERROR("%s", text);
        throw EndOfRun{UNRECOVERABLE_STATUS};
    }
    if (!args.target.empty()) return;
    const json& to = config.connectTo();
    if (!to.is_object() || !to.contains("SerialNum") || !to["SerialNum"].is_string()) {
        const std::string text = "A watcher without a terminal needs a stored device: connect once with -t.";
        print(text);
        LOG_ERROR("%s", text);
        throw EndOfRun{UNRECOVERABLE_STATUS};
    }
    device.setTarget(to["SerialNum"].get<std::string>());
}

// A running tunnel or a company-network session ends only with the user's consent.
void trelVPN::offerToEndActiveConnection() {
    if (!tunnel.active() && !pathExists(LOCAL_MARKER)) return;
    if (tunnel.active())
        print("\nThere is an active Vorlan SASE Client connection to " + config.connectToStr() + ".");
    else
        print("\nThere is an active local connection to the company network.");
    // A watcher started as a service takes the tunnel over: it was asked for.
    if (!unattended && !askYesNo("\nDo you wish to continue (active connection will terminate)? (Y/N*): ", false))
        throw EndOfRun{0};
    openvpn("disconnect");
}

void trelVPN::processRequest(RequestHandler handler) {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}});
    if (!handler) throw Failure("No handler for the request of this run");
    requestResult = handler(*this);
}

bool trelVPN::openvpn(const std::string& event, bool direct) {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}, {"event", event}, {"direct", direct}});
    if (event == "connect") return tunnel.start(direct, config.connectToStr(), spinner);
    if (event == "disconnect") {
        endConnection();
        return true;
    }
    if (event == "status") {
        const StatusFacts facts = statusFacts();
        if (args.json) print(dumpJSON(statusJson(facts)));
        else printRaw(statusText(facts));
        if (nothingUp(facts)) openvpn("disconnect");
        return true;
    }
    throw Failure("Unknown tunnel event '" + event + "'");
}

// Whatever connection there is ends, and the user hears which one.
void trelVPN::endConnection() {
    if (pathExists(LOCAL_MARKER)) readNetwork();
    gateway.logoutLocalSession(credentials, network);
    if (tunnel.active() || (args.disconnect && endedAWatcher())) {
        print("\nDisconnected from " + config.connectToStr() + ".");
        // The tunnel of the start-up is gone: a later teardown has nothing to announce.
        tunnel.forgetActive();
    } else if (pathExists(LOCAL_MARKER)) {
        print("\nDisconnected from the company network.");
        safeRemove(LOCAL_MARKER);
    } else if (args.disconnect) {
        print("\nNo active Vorlan SASE Client connection found.");
    }
    tunnel.stop();
}

StatusFacts trelVPN::statusFacts() const {
    StatusFacts facts;
    facts.local = pathExists(LOCAL_MARKER);
    facts.active = tunnel.active();
    facts.connectToStr = config.connectToStr();
    facts.connectTo = config.values().value("connectTo", json());
    facts.environment = config.values().value("env", json());
    if (facts.active && !facts.local) {
        facts.state = tunnel.state();
        facts.daemonProfile = daemonProfileText(*facts.state);
        facts.statusFileReport = statusReport(OVPN_STATUS);
        facts.relay = tunnelRelay(facts.state->path);
    }
    facts.watcher = runningWatcher();
    facts.now = wallNow();
    return facts;
}

TunnelEvents trelVPN::tunnelEvents() {
    return {[this] { return openvpn("connect", false); }, [this] { openvpn("disconnect"); }};
}

void trelVPN::forgetFiles() {
    credentials.release();
    config.release();
    cleared = true;
}

namespace {

std::string describeFailure(std::exception_ptr failure) {
    if (!failure) return "None";
    try {
        std::rethrow_exception(failure);
    } catch (const EndOfRun& e) {
        return "EndOfRun(" + std::to_string(e.status) + ")";
    } catch (const KeyboardInterrupt&) {
        return "KeyboardInterrupt";
    } catch (const std::exception& e) {
        return failureReport(e);
    } catch (...) {
        return "unknown failure";
    }
}

bool isEndOfRunOne(std::exception_ptr failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const EndOfRun& e) {
        return e.status == 1;
    } catch (...) {
        return false;
    }
}

}  // namespace

void trelVPN::close(std::exception_ptr failure) {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}, {"failure", describeFailure(failure)}});
    spinner.stop();
    if (isEndOfRunOne(failure)) openvpn("disconnect");
    credentials.release();
    // A status beside a watcher must not take OpenVPN's copy from a repair.
    if (!(args.status && runningWatcher())) safeRemove(OVPN_CREDS);
    // A check changes no saved setting, not even the environment of --env.
    if (!cleared && !args.check) {
        try {
            saveUserFiles();
        } catch (const Failure& e) {
            // A file that cannot be written (a full disk) keeps its old
            // content; the user is told which one, in one line.
            print(std::string("\n") + e.what());
            LOG_ERROR("%s", e.what());
            throw EndOfRun{1};
        }
    }
    if (!args.json) print("");
    LOG_DEBUG("Exit processing done for object %s", "trelVPN");
}

// The remembered credentials and the configuration, as the run leaves them.
void trelVPN::saveUserFiles() {
    if (config.rememberMe() || truthy(gateway.login(), "local")) {
        readNetwork();
        credentials.writeRemembered(network.activeNetworkMAC);
        if (args.disconnect) {
            bool logOut = false;
            try {
                logOut = askYesNo("\nDo you want to log out? (Y/N*): ", false);
            } catch (const EndOfRun&) {
                // Nobody answered in time: the disconnect is done, and what
                // the run changed is kept all the same.
                config.save();
                throw;
            }
            if (logOut) {
                credentials.forgetRemembered();
                config.setRememberMe(false);
            }
        }
    } else {
        credentials.forgetRemembered();
    }
    config.save();
}
