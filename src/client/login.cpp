// The login dialogue: which credentials go to the gateway, how often, and what the user sees.
#include "client/paths.h"
#include "client/trelvpn.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/printable.h"
#include "utils/prompt.h"
#include "utils/safefile.h"
#include "utils/user.h"
#include "utils/utf8.h"

namespace {

// One budget for the whole dialogue: wrong passwords and wrong two-factor codes draw on the same
// count.
constexpr int LOGIN_TRIES = 3;
const char* const WRONG_CODE = "Invalid two factor verification code!";
const char* const AUTH_FAILED = "Failed to authenticate user! Exiting ...";
const char* const SAVED_AUTH_FAILED = "Failed to authenticate user with saved credentials! Exiting ...";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    // Text of blanks only has no first character to keep, and substr would throw on npos.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

}  // namespace

int portNumber(const std::string& text, const std::string& what) {
    const std::string digits = trimBlanks(text);
    size_t start = !digits.empty() && digits[0] == '+' ? 1 : 0;
    // One leading plus is allowed, and at least one digit must follow. The limit of five digits
    // keeps std::stoi from overflowing.
    bool valid = digits.size() > start && digits.size() - start <= 5 &&
                 digits.find_first_not_of("0123456789", start) == std::string::npos;
    // Malformed text becomes 0 and fails the same range test as a real 0 or "70000". " +443 "
    // gives 443.
    const int port = valid ? std::stoi(digits.substr(start)) : 0;
    if (port < 1 || port > 65535) throw Failure(what + " is not a port number: '" + text + "'");
    return port;
}

std::pair<std::string, std::string> splitHostPort(const std::string& value, const std::string& option) {
    const auto colon = value.find(':');
    // Exactly one colon is accepted, so "gw:443" splits into "gw" and "443", while an IPv6 literal
    // is refused.
    if (colon == std::string::npos || value.find(':', colon + 1) != std::string::npos)
        throw Failure("The value of " + option + " must be host and port joined by ':', not '" + value + "'");
    return {value.substr(0, colon), value.substr(colon + 1)};
}

trelVPN* trelVPN::enter() {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}});
    // Without a connect request there is no login, and the object is returned as it is. A null
    // result below means that the login failed.
    if (!args.connect) return this;
    if (args.watch) prepareUnattended();
    offerToEndActiveConnection();
    // The private cloud is set up before any login mode runs, because useCustomCloud replaces the
    // cipher that encrypts the password.
    if (!args.gateway.empty()) {
        if (args.trelvpnserver.empty())
            throw Failure("--gateway needs --trelvpnserver: the private cloud's TrelVPN server and port");
        auto [gwHost, gwPort] = splitHostPort(args.gateway, "--gateway");
        auto [stunHost, stunPort] = splitHostPort(args.trelvpnserver, "--trelvpnserver");
        useCustomCloud(gwHost, gwPort, stunHost, portNumber(stunPort, "The TrelVPN server port"));
    }
    int tries = LOGIN_TRIES;
    // A user name from the command line outranks a remembered one; the prompt is used when there
    // is neither.
    bool loggedIn = !args.username.empty() ? loginExplicit(tries)
                    : !username.empty()    ? loginRemembered(tries)
                                           : loginInteractive(tries);
    if (!loggedIn) return nullptr;
    writeOpenVPNCredentials();
    return this;
}

// A running tunnel or a company-network session ends only with the user's consent.
void trelVPN::offerToEndActiveConnection() {
    if (!tunnel.active() && !pathExists(LOCAL_MARKER)) return;
    // When both a tunnel and the local marker exist, the question names the tunnel.
    if (tunnel.active())
        print("\nThere is an active Vorlan SASE Client connection to " + connectToStr + ".");
    else
        print("\nThere is an active local connection to the company network.");
    // A watcher started as a service takes the tunnel over: it was asked for.
    if (!unattended && !askYesNo("\nDo you wish to continue (active connection will terminate)? (Y/N*): ", false))
        throw EndOfRun{0};
    // Reached after a yes or when running unattended; a no has already left through EndOfRun{0}.
    openvpn("disconnect");
}

void trelVPN::useCustomCloud(const std::string& gwHost, const std::string& gwPort,
                             const std::string& stunHost, int stunPort) {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()},
                                           {"gwHost", gwHost},
                                           {"gwPort", gwPort},
                                           {"stunHost", stunHost},
                                           {"stunPort", stunPort}});
    const json server{{"host", stunHost}, {"port", stunPort}};
    // The same server entry serves stun and turn. The gateway port stays text, while the server
    // port is stored as a number.
    trelCfg["custom"] = json{{"cloudapi", {{"proto", "https://"}, {"server", gwHost}, {"port", gwPort}}},
                             {"stun", server},
                             {"turn", server}};
    trelCfg["env"] = "custom";
    // Must happen before the password is encrypted: what the previous cipher produced is not
    // converted here.
    cipher = std::make_unique<AESStringCipher>("custom");
}

std::string trelVPN::refusalMessage() const {
    // A refusal without a text message throws Failure, which ends the login loop whatever tries
    // are left.
    return printable(requireString(loginData, "message", "the refused login"));
}

// A wrong two-factor code costs one try; the next try asks for the code only.
void trelVPN::twoFactorRefused(int& tries) {
    // The caller's count is changed, which is what ends its loop. From 3, the first two wrong
    // codes offer another try and the third one, reaching 0, announces the exit.
    --tries;
    LOG_ERROR(WRONG_CODE);
    print(std::string("\n") + WRONG_CODE + (tries > 0 ? " Try again ..." : " Exiting ..."));
}

// The explicit and remembered modes stop at the first refusal that is not a
// wrong two-factor code.
bool trelVPN::stopAfterRefusal(const std::string& message) {
    // The gateway's text goes in as an argument, not as the format, so a percent sign in it stays
    // plain text.
    LOG_ERROR("%s", message);
    print("\nERROR!! " + message + "\n");
    return false;
}

bool trelVPN::loginExplicit(int& tries) {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}, {"tries", tries}});
    // Credentials are prepared once, outside the loop, because only a wrong two-factor code leads
    // to another round here.
    username = lowerText(args.username);
    password = args.password.empty() ? promptPassword("Password: ") : args.password;
    encrypted = cipher->encrypt(password);
    hashed = sha512Hex(password);
    trelCfg["rememberMe"] = args.remember;
    while (tries > 0) {
        if (authenticate()) return true;
        const std::string message = refusalMessage();
        // The refusal's wording decides the case: text containing "Token", in exactly this
        // spelling, is taken as a wrong code.
        if (contains(message, "Token")) {
            twoFactorRefused(tries);
            continue;
        }
        return stopAfterRefusal(message);
    }
    return false;
}

bool trelVPN::loginRemembered(int& tries) {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}, {"tries", tries}});
    while (tries > 0) {
        if (authenticate()) return true;
        const std::string message = refusalMessage();
        // Saved credentials that no longer work are not tried again and no new ones are asked for;
        // clearing rememberMe stops marking them as remembered.
        if (contains(message, "Invalid email or password")) {
            LOG_ERROR("%s", message);
            print(message);
            trelCfg["rememberMe"] = false;
            print(SAVED_AUTH_FAILED);
            LOG_ERROR(SAVED_AUTH_FAILED);
            return false;
        }
        if (contains(message, "Token")) {
            twoFactorRefused(tries);
            continue;
        }
        return stopAfterRefusal(message);
    }
    return false;
}

bool trelVPN::loginInteractive(int& tries) {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}, {"tries", tries}});
    // The question is skipped when the private cloud was already chosen, for instance through
    // --gateway.
    if (trelCfg.value("env", "") != "custom" &&
        askYesNo("\nConnect to a Private Vorlan Cloud (Y/N*): ", false)) {
        const std::string gwHost = lowerText(promptLine("Application Gateway (FQDN): "));
        const std::string gwPort = lowerText(promptLine("Application Gateway Port: "));
        const std::string stunHost = lowerText(promptLine("TrelVPN Server (FQDN): "));
        const std::string stunPort = lowerText(promptLine("TrelVPN Server Port: "));
        // A bad port throws Failure and ends the dialogue instead of asking again. This comes
        // before the password prompt, so the new cipher encrypts it.
        useCustomCloud(gwHost, gwPort, stunHost, portNumber(stunPort, "The TrelVPN server port"));
    }
    while (tries > 0) {
        // Once loginValidated is set, a further round keeps the name and password and goes
        // straight to authenticate. Otherwise both are asked for again.
        if (!loginValidated) {
            username = lowerText(promptLine("\nUsername: "));
            password = promptPassword("Password: ");
            encrypted = cipher->encrypt(password);
            hashed = sha512Hex(password);
        }
        if (authenticate()) {
            // Asked only after a success, so a failed dialogue leaves the setting alone.
            trelCfg["rememberMe"] = askYesNo("\nKeep me logged-in (Y/N*): ", false);
            return true;
        }
        const std::string message = refusalMessage();
        // Each refused round costs one try: twoFactorRefused counts down for a wrong code, the
        // next condition for other refusals.
        if (contains(message, "Token")) {
            twoFactorRefused(tries);
        } else if (--tries > 0) {
            LOG_ERROR("%s", message);
            print("\n" + message + "\n");
        } else {
            // The last refusal shows this closing message in place of the gateway's text.
            LOG_ERROR(AUTH_FAILED);
            print(std::string("\n") + AUTH_FAILED);
        }
    }
    return false;
}
