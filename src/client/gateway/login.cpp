// The login dialogue: which credentials go to the gateway, how often, and what the user sees.
#include "client/gateway/login.h"

#include "client/gateway/loginanswer.h"
#include "client/store/config.h"
#include "client/store/credentials.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/printable.h"
#include "utils/prompt.h"
#include "utils/safefile.h"
#include "utils/user.h"
#include "utils/utf8.h"

namespace {

// Only logins started by run() get this many tries; renew() sets its own count of one.
constexpr int LOGIN_TRIES = 3;
const char* const WRONG_CODE = "Invalid two factor verification code!";
const char* const PASSWORD_HINT = "give it with -p or, kept off the command line, with -f";
const char* const AUTH_FAILED = "Failed to authenticate user! Exiting ...";
const char* const SAVED_AUTH_FAILED = "Failed to authenticate user with saved credentials! Exiting ...";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The explicit and remembered modes stop at the first refusal that is not a
// wrong two-factor code.
bool stopAfterRefusal(const std::string& message) {
    // The result is false in every case, so a loop can log, print and give up in a single return
    // statement.
    LOG_ERROR("%s", message);
    print("\nERROR!! " + message + "\n");
    return false;
}

}  // namespace

// All four objects are kept as references, not copies, so they must outlive the dialogue.
LoginDialogue::LoginDialogue(ConfigFile& config, Credentials& credentials, GatewayClient& gateway,
                             const NetworkIdentity& network)
    : config(config), credentials(credentials), gateway(gateway), network(network) {}

bool LoginDialogue::run(const Args& args) {
    if (!args.gateway.empty()) {
        // Checked before anything is split or stored, so --gateway on its own leaves the
        // configuration as it was.
        if (args.trelvpnserver.empty())
            throw Failure("--gateway needs --trelvpnserver: the private cloud's TrelVPN server and port");
        auto [gwHost, gwPort] = splitHostPort(args.gateway, "--gateway");
        auto [stunHost, stunPort] = splitHostPort(args.trelvpnserver, "--trelvpnserver");
        useCustomCloud(gwHost, gwPort, stunHost, portNumber(stunPort, "The TrelVPN server port"));
    }
    // The count is handed down by reference because twoFactorRefused lowers it for the loop that
    // called it. A user name given as an option wins over remembered credentials, and the terminal
    // is asked only when neither exists.
    int tries = LOGIN_TRIES;
    return !args.username.empty() ? loginExplicit(args, tries)
           : credentials.known()  ? loginRemembered(tries)
                                  : loginInteractive(tries);
}

bool LoginDialogue::renew() {
    // A missing flag counts as false, and then the credentials are not even opened.
    const bool remembered = config.values().value("rememberMe", false);
    if (remembered) {
        credentials.open();
        credentials.readRemembered();
    }
    if (!remembered || !credentials.known()) {
        const std::string text = "The Vorlan SASE cloud no longer accepts the login, and no credentials are "
                                 "remembered to log in again: connect with -r to remember them.";
        print("\n" + text);
        LOG_ERROR("%s", text);
        return false;
    }
    gateway.forgetLogin();
    // With a single try, one wrong two-factor code brings the count to 0 and ends the loop in
    // loginRemembered.
    int tries = 1;
    return loginRemembered(tries);
}

void LoginDialogue::useCustomCloud(const std::string& gwHost, const std::string& gwPort,
                                   const std::string& stunHost, int stunPort) {
    LOG_DEBUG("Method invoked => %s",
              json{{"gwHost", gwHost}, {"gwPort", gwPort}, {"stunHost", stunHost}, {"stunPort", stunPort}});
    config.useCustomCloud(gwHost, gwPort, stunHost, stunPort);
    credentials.useEnvironment("custom");
}

// A wrong two-factor code costs one try; the next try asks for the code only.
void LoginDialogue::twoFactorRefused(int& tries) {
    // Lowered before the text is chosen, so the message tells what is left: starting from 3, the
    // first two wrong codes say "Try again" and the third says "Exiting".
    --tries;
    LOG_ERROR(WRONG_CODE);
    print(std::string("\n") + WRONG_CODE + (tries > 0 ? " Try again ..." : " Exiting ..."));
}

bool LoginDialogue::loginExplicit(const Args& args, int& tries) {
    LOG_DEBUG("Method invoked => %s", json{{"tries", tries}});
    // The user name is lowered but the password is taken exactly as given. The prompt appears only
    // when the options held no password.
    credentials.setTyped(lowerText(args.username),
                         args.password.empty() ? promptPassword("Password: ", PASSWORD_HINT) : args.password);
    // Stored before the first attempt, whereas the interactive mode asks for it only after the
    // gateway has accepted.
    config.setRememberMe(args.remember);
    while (tries > 0) {
        if (gateway.authenticate(credentials, network)) return true;
        const std::string message = gateway.refusalMessage();
        // The refusal is recognised by its wording, and the search is case-sensitive: a message
        // without "Token" in this spelling ends the login at once.
        if (contains(message, "Token")) {
            twoFactorRefused(tries);
            continue;
        }
        return stopAfterRefusal(message);
    }
    return false;
}

bool LoginDialogue::loginRemembered(int& tries) {
    LOG_DEBUG("Method invoked => %s", json{{"tries", tries}});
    while (tries > 0) {
        if (gateway.authenticate(credentials, network)) return true;
        const std::string message = gateway.refusalMessage();
        if (contains(message, "Invalid email or password")) {
            LOG_ERROR("%s", message);
            print(message);
            // Turns off the flag that renew() looks at first, so credentials refused here are not
            // tried again from there.
            config.setRememberMe(false);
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

bool LoginDialogue::loginInteractive(int& tries) {
    LOG_DEBUG("Method invoked => %s", json{{"tries", tries}});
    // The question is skipped when the configuration already names the custom environment; a
    // missing "env" is treated like any other value and asks.
    if (config.values().value("env", "") != "custom" &&
        askYesNo("\nConnect to a Private Vorlan Cloud (Y/N*): ", false)) {
        const std::string gwHost = lowerText(promptLine("Application Gateway (FQDN): "));
        const std::string gwPort = lowerText(promptLine("Application Gateway Port: "));
        const std::string stunHost = lowerText(promptLine("TrelVPN Server (FQDN): "));
        const std::string stunPort = lowerText(promptLine("TrelVPN Server Port: "));
        // portNumber is evaluated before the call, so a bad server port throws Failure while
        // configuration and credentials are still unchanged. The gateway port is passed on as the
        // text typed.
        useCustomCloud(gwHost, gwPort, stunHost, portNumber(stunPort, "The TrelVPN server port"));
    }
    while (tries > 0) {
        // After a wrong two-factor code only the code is asked again.
        if (!gateway.loginAccepted()) {
            const std::string user = lowerText(promptLine("\nUsername: ", "give it with -u and the password with -p or -f"));
            credentials.setTyped(user, promptPassword("Password: ", PASSWORD_HINT));
        }
        if (gateway.authenticate(credentials, network)) {
            config.setRememberMe(askYesNo("\nKeep me logged-in (Y/N*): ", false));
            return true;
        }
        const std::string message = gateway.refusalMessage();
        // Each refusal costs exactly one try: twoFactorRefused lowers the count itself, and the
        // next branch does so in its condition. On the last try the gateway's own message gives
        // way to the general one.
        if (contains(message, "Token")) {
            twoFactorRefused(tries);
        } else if (--tries > 0) {
            LOG_ERROR("%s", message);
            print("\n" + message + "\n");
        } else {
            LOG_ERROR(AUTH_FAILED);
            print(std::string("\n") + AUTH_FAILED);
        }
    }
    return false;
}
