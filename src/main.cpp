// Program entry: options, logging switch, version request, the single-instance
// lock, and the session protocol inside the three top-level handlers.
#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "client/options.h"
#include "client/paths.h"
#include "client/trelvpn.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/processlock.h"
#include "utils/shell.h"
#include "utils/user.h"

namespace {

std::string programName(const char* argv0) {
    std::string p = argv0 ? argv0 : "vorlan-sase";
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool loginOptionsWithoutConnect(const Args& a) {
    return (!a.username.empty() || !a.password.empty() || !a.target.empty() || a.remember) && !a.connect;
}

void answerVersion(const std::string& prog) {
    std::string out = shellCmdOutput("dpkg -s " + prog + " | awk '/Version|Description/{$1=\"\"; print}'");
    std::vector<std::string> lines;
    std::string text = trim(out);
    for (size_t start = 0; start <= text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (text.empty() || lines.size() != 2 || out.find("is not installed") != std::string::npos) {
        print("The " + prog + " package is not installed, so its version is unknown.");
        return;
    }
    const std::string& version = lines[0];
    std::string described;
    for (char c : lines[1]) described += c == '-' ? "version " + version + " -" : std::string(1, c);
    print(described);
}

// The session protocol. Returns the process status.
int runSession(const Args& args) {
    try {
        trelVPN session(args);
        // enter() stays outside the inner try: close() may only run for a
        // session that got through the login dialogue. A signal, failure or
        // interrupt from the constructor or enter() ends the run without close.
        trelVPN* entered = session.enter();
        std::exception_ptr failure;
        try {
            if (entered) session.processRequest();
            else LOG_WARNING("Vorlan SASE Client failed!");
        } catch (...) {
            failure = std::current_exception();
        }
        session.close(failure);
        if (failure) std::rethrow_exception(failure);
        return entered ? session.requestStatus : 1;
    } catch (const KeyboardInterrupt&) {
        shellCmdOutput("pkill -f openvpn.*trelvpn", true);
        return 0;
    } catch (const EndOfRun& e) {
        return e.status;
    } catch (const Failure& e) {
        print("\b\nVorlan SASE Client connection terminated unexpectedly!");
        trelLogger::writeWithTrace(TREL_SITE, "Fatal error during Vorlan SASE Client processing:",
                                   std::string("Failure: ") + e.what() + "\n" + e.stackTrace());
        return 1;
    } catch (const std::exception& e) {
        print("\b\nVorlan SASE Client connection terminated unexpectedly!");
        trelLogger::writeWithTrace(TREL_SITE, "Fatal error during Vorlan SASE Client processing:",
                                   std::string(typeid(e).name()) + ": " + e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        loadSupportLibrary();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: cannot start: %s\n", programName(argv[0]).c_str(), e.what());
        return 1;
    }
    initClientPaths();
    // A closed standard output must not kill the run halfway through close.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    routeGLibLogging();

    const std::string prog = programName(argv[0]);
    ParseResult parsed = parseArgs(prog, std::vector<std::string>(argv, argv + argc));
    if (parsed.exitNow) return parsed.exitStatus;
    const Args& args = parsed.args;

    if (!args.logging.empty()) trelLogger::levelSwitch(args.logging);
    LOG_DEBUG("args: %s", args.toJson());

    if (loginOptionsWithoutConnect(args)) {
        print(usageLine(prog));
        print(prog + ": error: arguments -u/--username or -p/--password or -t/--target or -r/--remember only "
                     "allowed with argument -c/--connect");
        return 0;
    }
    if (args.version) {
        answerVersion(prog);
        return 0;
    }
    getProcessLock(prog);
    installInterruptHandler();
    return runSession(args);
}
