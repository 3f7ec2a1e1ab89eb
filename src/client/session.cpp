// Start-up, request dispatch and close of the session.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "client/paths.h"
#include "client/trelvpn.h"
#include "client/watcher.h"
#include "utils/console.h"
#include "utils/failure.h"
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

    JsonFile cfg = readJSONFile(CONFIG_FILE, false, defaultConfig(), true);
    trelCfg = std::move(cfg.value);
    trelCfgPtr = std::move(cfg.handle);
    trelCfgOrg = trelCfg;
    // Each member is checked at the step that first uses it, so a run fails
    // (or is refused) where it would with a usable file.
    requireConfigObject(trelCfg, CONFIG_FILE);
    if (!args.env.empty()) trelCfg["env"] = args.env;

    const std::string env = requireConfigMember(trelCfg, "env", CONFIG_FILE).get<std::string>();
    if (env != "production" && !args.json) print("*** Running in " + env + " environment ***");
    username.clear(), password.clear(), hashed.clear(), encrypted.clear();
    requireKnownEnvironment(env, CONFIG_FILE);
    cipher = std::make_unique<AESStringCipher>(env);
    loginValidated = false;
    loginData = json::object();
    credsPtr = openFileWithExclusiveLock(CREDS_FILE, "r+", true, true);

    if (!isRoot()) {
        print("You need to run this script with sudo or as root.");
        // A script that asked for JSON must not read the refusal as a state.
        throw EndOfRun{args.json ? 1 : 0};
    }
    prepareStateDir();
    spinner = std::make_unique<spinnerThread>();
    probeTunnel();
    std::tie(activeNetworkMAC, activeNetworkIP) = getActiveNetworkMACIP();

    const json& to = requireConfigMember(trelCfg, "connectTo", CONFIG_FILE);
    if (!to.empty())
        connectToStr = printable(requireString(to, "SerialNum", "connectTo in " + CONFIG_FILE) + " (" +
                                 requireString(to, "VCName", "connectTo in " + CONFIG_FILE) + ")");

    bool rememberMe = requireConfigMember(trelCfg, "rememberMe", CONFIG_FILE).get<bool>();
    if (rememberMe || (args.disconnect && pathExists(LOCAL_MARKER))) readRememberedCredentials();
}

// Directories and files in the home, handed to the invoking user.
void trelVPN::prepareFiles() {
    safeMakeDirs(CONFIG_PATH);
    safeGiveToUser(CONFIG_PATH);
    safeTouch(CONFIG_FILE);
    safeGiveToUser(CONFIG_FILE);
    safeTouch(CREDS_FILE, 0600);
    safeGiveToUser(CREDS_FILE);
    safeChmod(CREDS_FILE, 0600);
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

void trelVPN::probeTunnel() {
    tunnel.probe();
}

void trelVPN::processRequest() {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}});
    if (args.connect) handleConnect();
    else if (args.disconnect) openvpn("disconnect");
    else if (args.status && args.json) printStatusJson();
    else if (args.status) openvpn("status");
    else if (args.clear) clearAll();
    else if (args.check) runCheck();
}

void trelVPN::clearAll() {
    if (tunnel.active()) {
        print("\nThere is an active Vorlan SASE Client connection to " + connectToStr + ".");
        if (!askYesNo("\nAre you sure you want to clear all saved configurations (active connection will terminate)? (Y/N*): ",
                      false))
            return;
    }
    openvpn("disconnect");
    credsPtr.reset();
    trelCfgPtr.reset();
    removeTreeQuietly(CACHE_PATH);
    removeTreeQuietly(CONFIG_PATH);
    removeTreeQuietly(STATE_PATH);
    cleared = true;
    print("\nAll saved configurations have been cleared.");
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
    if (spinner) spinner->stop();
    if (isEndOfRunOne(failure)) openvpn("disconnect");
    credsPtr.reset();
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

namespace {

// Member order is how the file happens to be written, not part of the
// configuration: the same values in another order are no change.
bool sameConfiguration(const json& a, const json& b) {
    return nlohmann::json(a) == nlohmann::json(b);
}

}  // namespace

// The remembered credentials and the configuration, as the run leaves them.
void trelVPN::saveUserFiles() {
    if (trelCfg["rememberMe"].get<bool>() || truthy(loginData, "local")) {
        writeRememberedCredentials();
        if (args.disconnect) {
            if (askYesNo("\nDo you want to log out? (Y/N*): ", false)) {
                safeRemove(CREDS_FILE);
                trelCfg["rememberMe"] = false;
            }
        }
    } else {
        safeRemove(CREDS_FILE);
    }
    saveConfig();
}

void trelVPN::saveConfig() {
    if (!trelCfgPtr || sameConfiguration(trelCfg, trelCfgOrg)) return;
    trelCfgPtr->replace(CONFIG_FILE, dumpJSON(trelCfg) + "\n");
    trelCfgPtr->close();
    trelCfgPtr.reset();
    LOG_DEBUG("%s file was updated.", CONFIG_FILE);
}
