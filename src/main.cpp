// Program entry: options, logging switch, version request, the single-instance
// lock, and the session protocol inside the three top-level handlers.

#include <csignal>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "client/cli/options.h"
#include "client/cli/passwordsource.h"
#include "client/requests/requests.h"
#include "client/session/statusreport.h"
#include "client/session/trelvpn.h"
#include "client/store/connectrecord.h"
#include "client/store/paths.h"
#include "client/store/watchrecord.h"
#include "client/tunnel/daemons.h"
#include "client/watch/watcher.h"
#include "utils/clock.h"
#include "utils/console.h"
#include "utils/coredumps.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/lockfile.h"
#include "utils/log.h"
#include "utils/package.h"
#include "utils/printable.h"
#include "utils/processlock.h"
#include "utils/prompt.h"
#include "utils/rootenv.h"
#include "utils/servicenotify.h"
#include "utils/settings.h"
#include "utils/user.h"

namespace {

std::string programName(const char* argv0) {
    std::string p = argv0 ? argv0 : PROGRAM_NAME;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

void answerVersion() {
    const PackageRecord record = queryPackage(PROGRAM_NAME);
    if (!record.installed || record.version.empty() || record.description.empty()) {
        print("The " + PROGRAM_NAME + " package is not installed, so its version is unknown.");
        return;
    }
    // The description keeps the blank that stood before it in the package's record.
    std::string described = " ";
    for (char c : record.description) described += c == '-' ? "version " + record.version + " -" : std::string(1, c);
    print(described);
}

// A script that asked for JSON gets a refusal as one JSON object too.
void refuseAsJson(const std::string& error, const std::string& message) {
    print(dumpJSON(nlohmann::ordered_json{{"error", error}, {"message", message}}));
}

// A status while a connect runs: the connect holds the lock and its files,
// so only what is known without them is shown.
void showConnecting(const Args& args, pid_t connect) {
    StatusFacts facts;
    facts.connecting = connect;
    facts.now = wallNow();
    if (args.json) print(dumpJSON(statusJson(facts)));
    else print(statusText(facts));
}

// The session protocol. Returns the process status.
int runSession(const Args& args) {
    // A status asked while this connect runs says so.
    std::optional<ConnectRecord> connecting;
    if (args.connect) connecting.emplace();
    try {
        trelVPN session(args);
        // enter() stays outside the inner try: close() may only run for a
        // session that got through the login dialogue. A signal, failure or
        // interrupt from the constructor or enter() ends the run without close.
        trelVPN* entered = session.enter();
        std::exception_ptr failure;
        try {
            if (entered) session.processRequest(handlerOf(args.request));
            else LOG_WARNING("Vorlan SASE Client failed!");
        } catch (...) {
            failure = std::current_exception();
        }
        session.close(failure);
        connecting.reset();
        if (failure) std::rethrow_exception(failure);
        // A connect with --watch that brought the tunnel up stays and repairs it.
        if (entered && args.watch && session.tunnel.up()) return Watcher(session).watch();
        // enter() gives nothing only when the login was refused.
        const int status = entered ? session.requestStatus() : session.gateway.refusedLoginStatus();
        // A watcher with no tunnel to keep (the company network needs none)
        // is done: its service started and ended, and is not started again.
        if (args.watch && status == 0) notifyServiceManager("READY=1\nSTATUS=No tunnel to keep up");
        return status;
    } catch (const KeyboardInterrupt&) {
        stopTunnelDaemons();
        return 0;
    } catch (const EndOfRun& e) {
        return e.status;
    } catch (const std::exception& e) {
        print("\b\nVorlan SASE Client connection terminated unexpectedly!");
        trelLogger::writeWithTrace(TREL_SITE, "Fatal error during Vorlan SASE Client processing:", failureReport(e));
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    takeServiceNotifySocket();
    keepOnlyAllowedEnvironment();
    disableCoreDumps();
    try {
        loadSupportLibrary();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: cannot start: %s\n", programName(argv[0]).c_str(), e.what());
        return 1;
    }
    initClientPaths();
    // A closed standard output must not kill the run halfway through close.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string prog = programName(argv[0]);
    ParseResult parsed = parseArgs(prog, std::vector<std::string>(argv, argv + argc));
    if (parsed.exitNow) return parsed.exitStatus;
    Args args = parsed.args;

    if (!args.logging.empty()) trelLogger::levelSwitch(args.logging);
    LOG_DEBUG("args: %s", args.toJson());

    const std::string misplaced = loginOptionsWithoutConnect(prog, args);
    if (!misplaced.empty()) {
        print(usageLine(prog));
        print(misplaced);
        return 2;
    }
    if (args.version) {
        answerVersion();
        return 0;
    }
    answerPromptsUnattended(args.batch);
    try {
        setPromptIdleLimit(promptIdleSeconds(DEFAULT_PROMPT_IDLE_SECONDS));
    } catch (const EndOfRun& e) {  // the settings give an unusable limit
        return e.status;
    }
    if (!args.readPassword.empty()) {
        try {
            args.password = readPasswordSource(args.readPassword);
        } catch (const PasswordSourceError& e) {
            const std::string source = args.readPassword == STANDARD_INPUT_SOURCE ? "standard input"
                                                                                  : printable(args.readPassword);
            std::fprintf(stderr, "%s: error: argument -f/--read-password: cannot take the password from %s: %s\n",
                         prog.c_str(), source.c_str(), e.reason.c_str());
            return 2;
        }
    }
    // A watcher keeps its tunnel: a connect would fight it, a disconnect ends
    // it first (it may hold the lock while it repairs), and a status may look
    // on without the lock, which the watcher takes again for every repair.
    if (args.connect && connectRefusedByWatcher()) return 1;
    if (args.disconnect) endRunningWatcher();
    const bool watched = args.status && runningWatcher();
    try {
        if (!watched) getProcessLock(PROGRAM_NAME, false, false, 300, args.json || args.status);
    } catch (const EndOfRun& e) {  // another instance runs
        if (const auto connect = args.status ? runningConnect() : std::nullopt) {
            showConnecting(args, *connect);
            return 0;
        }
        if (!args.json && args.status) print("One instance of " + PROGRAM_NAME + " already running, exiting ...");
        if (!args.json) return e.status;
        refuseAsJson("instanceRunning", "One instance of " + PROGRAM_NAME + " already running");
        return 1;
    } catch (const Failure& e) {  // the lock's own directory is unusable: no run can be safe
        std::fprintf(stderr, "%s: cannot take the single-instance lock: %s\n", PROGRAM_NAME.c_str(), e.what());
        return 1;
    }
    installInterruptHandler();
    return runSession(args);
}
