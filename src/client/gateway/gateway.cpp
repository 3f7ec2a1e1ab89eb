// The gateway client: one exchange per restAPI call, and the login exchange.
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "client/gateway/gateway.h"
#include "client/gateway/loginanswer.h"
#include "client/store/config.h"
#include "client/store/credentials.h"
#include "client/store/paths.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/jsontext.h"
#include "utils/log.h"
#include "utils/mask.h"
#include "utils/printable.h"
#include "utils/prompt.h"
#include "utils/safefile.h"
#include "utils/settings.h"
#include "utils/user.h"
#include "utils/utf8.h"

namespace {

const char* const LOGIN_ROUTE = "account/login-sase-user";
const char* const TWO_FACTOR_ROUTE = "account/validate2FAToken";

// Header values travel unchanged; a line break in one would split the request itself.
std::string headerLine(const std::string& name, const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos)
        throw Failure("The value of the gateway header " + name + " contains a line break");
    // libcurl drops a header written "Name:" but sends "Name;" as an empty one.
    return value.empty() ? name + ";" : name + ": " + value;
}

std::string memberOrEmpty(const json& obj, const std::string& key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}


// Percent-encodes every byte but the unreserved ones (letters, digits, "-._~").
std::string escape(const std::string& text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += std::string("%") + HEX[c >> 4] + HEX[c & 15];
    }
    return out;
}

// "?name=value&..." from the members of data, or nothing when it has none.
std::string queryString(const json& data) {
    std::string query;
    if (!data.is_object()) return query;
    for (const auto& [name, value] : data.items())
        query += (query.empty() ? "?" : "&") + escape(name) + "=" +
                 escape(value.is_string() ? value.get<std::string>() : value.dump());
    return query;
}

}  // namespace

GatewayClient::GatewayClient(const ConfigFile& config, GatewayTransport& transport)
    : config(config), transport(transport) {}

json GatewayClient::restAPI(const std::string& route, const std::string& request, const json& data) {
    LOG_DEBUG("Method invoked => %s", json{{"route", route}, {"request", request}, {"data", data}});
    const GatewayEndpoint endpoint = config.gateway();
    const std::string gateway = endpoint.proto + endpoint.server + ":" + endpoint.port;
    try {
        HttpRequest exchange;
        exchange.freshConnection = std::exchange(freshConnection, false);
        // Taken afresh at every call: the login and the device choice change them.
        exchange.headers = {headerLine("Content-Type", "application/json"),
                            headerLine("ATOKEN", applicationToken()),
                            headerLine("Authorization", memberOrEmpty(loginData, "auth_token")),
                            headerLine("VC_id", memberOrEmpty(config.values().value("connectTo", json()), "VC_id"))};
        exchange.url = gateway + "/agw/" + route;
        if (request == "post") {
            exchange.post = true;
            exchange.body = data.dump(-1, ' ', false, json::error_handler_t::replace);
        } else {
            exchange.url += queryString(data);
        }
        auto [status, body] = transport.perform(exchange);
        ParsedJSON parsed = parseJSONText(body);
        if (!parsed.value)
            throw TransportError{"answer with HTTP status " + std::to_string(status) +
                                     " is not usable JSON: " + parsed.problem,
                                 VS_HTTPS_FAILED_OTHER, status};
        json answer = std::move(*parsed.value);
        LOG_DEBUG("response.status_code = %s", status);
        lastHttpStatus_ = status;
        if (trelLogger::enabled(Level::DEBUG))
            LOG_DEBUG("response.json() = %s",
                      maskSecrets(answer).dump(4, ' ', true, json::error_handler_t::replace));
        return answer;
    } catch (const TransportError& failure) {
        print("\nFailed to communicate with Vorlan SASE cloud (" + printable(gateway) + "), please try again later.\n" +
              "Cause: " + unreachableCause(failure, endpoint.server, endpoint.port) + ".\n" +
              "Run \"" + PROGRAM_NAME + " -n\" to check this machine's network and the cloud's servers.\n" +
              "If the problem persists please contact Vorlan support!\n");
        LOG_ERROR(failure.description);
        unreachable_ = true;
        throw EndOfRun{1};
    }
}

// The body of the login and the company-network log-out: the account, this
// machine and, for the log-out, the token of the session it ends.
json GatewayClient::accountBody(const Credentials& credentials, const NetworkIdentity& network,
                                const std::string& authToken) const {
    json body = json{{"username", credentials.user()},
                     {"password", credentials.hash()},
                     {"encrypted", credentials.cipherText()}};
    if (!authToken.empty()) body["auth_token"] = authToken;
    body["type"] = "VPN";
    body["MAC"] = network.activeNetworkMAC;
    body["localIP"] = network.activeNetworkIP;
    body["publicIP"] = "";
    body["os"] = "Linux";
    return body;
}
// The login route; true when the gateway accepted the credentials.
bool GatewayClient::loginStep(const Credentials& credentials, const NetworkIdentity& network) {
    json answer = restAPI(LOGIN_ROUTE, "post", accountBody(credentials, network));
    loginValidated = readLoginAnswer(answer, loginData);
    return loginValidated;
}

// The two-factor route with a freshly typed code; true when the code was accepted.
bool GatewayClient::twoFactorStep(const Credentials& credentials) {
    const std::string code = lowerText(promptLine("\nTwo factor verification code: "));
    json answer = restAPI(TWO_FACTOR_ROUTE, "post",
                          json{{"email", credentials.user()},
                               {"password", credentials.hash()},
                               {"encrypted", credentials.cipherText()},
                               {"token", code}});
    return readTwoFactorAnswer(answer, loginData);
}

bool GatewayClient::authenticate(Credentials& credentials, const NetworkIdentity& network) {
    LOG_DEBUG("Method invoked => %s", json{{"loginValidated", loginValidated}});
    bool accepted = loginValidated;
    if (!loginValidated) accepted = loginStep(credentials, network);
    if (loginValidated && truthy(loginData, "two_factor_auth")) accepted = twoFactorStep(credentials);
    if (loginValidated) credentials.writeToken(requireString(loginData, "auth_token", "the login answer"));
    auto source = loginData.find("auth");
    vorlanAuth_ = source == loginData.end() || *source == "Vorlan";
    return accepted;
}

std::string GatewayClient::refusalMessage() const {
    return printable(requireString(loginData, "message", "the refused login"));
}

// A session on the company network ends at the gateway, with the token that
// the connect run kept for it.
void GatewayClient::logoutLocalSession(Credentials& credentials, const NetworkIdentity& network) {
    if (!pathExists(LOCAL_MARKER) || !pathExists(TOKEN_FILE)) return;
    const std::string token = credentials.readToken();
    loginData = json{{"auth_token", token}};
    restAPI("account/logout-sase-user", "post", accountBody(credentials, network, token));
    safeRemove(TOKEN_FILE);
}

int GatewayClient::refusedLoginStatus() const { return lastHttpStatus_ >= 500 ? 1 : UNRECOVERABLE_STATUS; }
