// The gateway client: one HTTPS exchange per restAPI call, and the login exchange.
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "client/modules/https_api.h"
#include "client/transport.h"
#include "client/trelvpn.h"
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
#include "utils/utf8.h"

namespace {

// Time limits of one exchange. A gateway that cannot be reached is given 10 s to accept
// the connection; the whole exchange (TLS handshake and answer included) must end within
// 30 s. Together they keep a silent gateway from holding the run for a minute or more,
// while a slow but working gateway still has ample time.
constexpr long CONNECT_TIMEOUT_S = 10;
constexpr long TOTAL_TIMEOUT_S = 30;
// An answer larger than this is no envelope of ours; stop reading instead of filling memory.
constexpr size_t MAX_ANSWER_BYTES = 16u << 20;

const char* const LOGIN_ROUTE = "account/login-sase-user";
const char* const TWO_FACTOR_ROUTE = "account/validate2FAToken";

// A failure to talk to the gateway, with its description for the log.
struct TransportError {
    std::string description;
};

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


// One request to the gateway, made by the HTTPS module.
class HttpsExchange {
public:
    void addHeader(const std::string& line) { headers_.push_back(line); }
    // Percent-encodes every byte but the unreserved ones (letters, digits, "-._~").
    static std::string escape(const std::string& text) {
        static const char* HEX = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
            else out += std::string("%") + HEX[c >> 4] + HEX[c & 15];
        }
        return out;
    }
    void setPostBody(std::string body) {
        body_ = std::move(body);
        post_ = true;
    }
    // Returns the HTTP status and the body; interrupts and transport failures throw.
    std::pair<long, std::string> perform(const std::string& url);
    bool freshConnection = false;

private:
    std::vector<std::string> headers_;
    std::string body_, caBlob_ = gatewayTrust();
    bool post_ = false;
};

std::pair<long, std::string> HttpsExchange::perform(const std::string& url) {
    const VsHttpsApi* module = httpsModule();
    if (!module) throw TransportError{"the HTTP client could not be initialised"};
    const VsHttpsApi& api = *module;
    std::vector<const char*> lines;
    for (const auto& line : headers_) lines.push_back(line.c_str());
    VsHttpsRequest request{url.c_str(),
                           lines.data(),
                           lines.size(),
                           post_ ? body_.c_str() : nullptr,
                           body_.size(),
                           caBlob_.empty() ? nullptr : caBlob_.data(),
                           caBlob_.size(),
                           CONNECT_TIMEOUT_S,
                           TOTAL_TIMEOUT_S,
                           MAX_ANSWER_BYTES,
                           interruptedForModule,
                           freshConnection ? 1 : 0};
    VsHttpsAnswer answer{};
    const int failed = api.perform(&request, &answer);
    checkInterrupt();
    if (failed) throw TransportError{answer.error};
    std::string body(answer.body, answer.bodyLength);
    api.freeBody(answer.body);
    return {answer.status, std::move(body)};
}

// "?name=value&..." from the members of data, or nothing when it has none.
std::string queryString(HttpsExchange& exchange, const json& data) {
    std::string query;
    if (!data.is_object()) return query;
    for (const auto& [name, value] : data.items())
        query += (query.empty() ? "?" : "&") + exchange.escape(name) + "=" +
                 exchange.escape(value.is_string() ? value.get<std::string>() : value.dump());
    return query;
}

// The envelope every answer comes in; true when the gateway refused.
bool refused(const json& answer, const std::string& route) {
    if (!answer.is_object() || !answer.contains("error") || !answer["error"].is_boolean())
        throw Failure("Gateway answer of " + route + " lacks the boolean member 'error'");
    if (!answer.contains("data") || !answer["data"].is_object())
        throw Failure("Gateway answer of " + route + " lacks the object member 'data'");
    return answer["error"].get<bool>();
}

void requireArray(const json& obj, const std::string& key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array())
        throw Failure("Gateway answer of " + where + " lacks the array member '" + key + "'");
}

}  // namespace

json trelVPN::restAPI(const std::string& route, const std::string& request, const json& data) {
    LOG_DEBUG("Method invoked => %s",
              json{{"self", selfText()}, {"route", route}, {"request", request}, {"data", data}});
    const GatewayEndpoint endpoint = gatewayEndpoint(trelCfg);
    const std::string gateway = endpoint.proto + endpoint.server + ":" + endpoint.port;
    try {
        HttpsExchange exchange;
        exchange.freshConnection = std::exchange(freshConnection, false);
        // Taken afresh at every call: the login and the device choice change them.
        exchange.addHeader(headerLine("Content-Type", "application/json"));
        exchange.addHeader(headerLine("ATOKEN", applicationToken()));
        exchange.addHeader(headerLine("Authorization", memberOrEmpty(loginData, "auth_token")));
        exchange.addHeader(headerLine("VC_id", memberOrEmpty(trelCfg.value("connectTo", json()), "VC_id")));

        std::string url = gateway + "/agw/" + route;
        if (request == "post")
            exchange.setPostBody(data.dump(-1, ' ', false, json::error_handler_t::replace));
        else
            url += queryString(exchange, data);
        auto [status, body] = exchange.perform(url);
        ParsedJSON parsed = parseJSONText(body);
        if (!parsed.value)
            throw TransportError{"answer with HTTP status " + std::to_string(status) +
                                 " is not usable JSON: " + parsed.problem};
        json answer = std::move(*parsed.value);
        LOG_DEBUG("response.status_code = %s", status);
        lastHttpStatus = status;
        if (trelLogger::enabled(Level::DEBUG))
            LOG_DEBUG("response.json() = %s",
                      maskSecrets(answer).dump(4, ' ', true, json::error_handler_t::replace));
        return answer;
    } catch (const TransportError& failure) {
        print("\nFailed to communicate with Vorlan SASE cloud (" + printable(gateway) +
              "), please try again later.\nIf the problem persists please contact Vorlan support!\n");
        LOG_ERROR(failure.description);
        gatewayFailed = true;
        throw EndOfRun{1};
    }
}

// The body of the login and the company-network log-out: the account, this
// machine and, for the log-out, the token of the session it ends.
json trelVPN::accountBody(const std::string& authToken) const {
    json body = json{{"username", username}, {"password", hashed}, {"encrypted", encrypted}};
    if (!authToken.empty()) body["auth_token"] = authToken;
    body["type"] = "VPN";
    body["MAC"] = activeNetworkMAC;
    body["localIP"] = activeNetworkIP;
    body["publicIP"] = "";
    body["os"] = "Linux";
    return body;
}

bool readLoginAnswer(const json& answer, json& loginData) {
    const bool refusal = refused(answer, LOGIN_ROUTE);
    loginData = answer["data"];
    if (refusal) {
        requireString(loginData, "message", "the refused login");
    } else if (!truthy(loginData, "local")) {
        requireArray(loginData, "VPNUser", LOGIN_ROUTE);
        requireArray(loginData, "VPNGuestUsers", LOGIN_ROUTE);
    }
    return !refusal;
}

bool readTwoFactorAnswer(const json& answer, json& loginData) {
    const bool refusal = refused(answer, TWO_FACTOR_ROUTE);
    const json& data = answer["data"];
    if (refusal)
        loginData["message"] = requireString(data, "message", "the refused two-factor code");
    else
        loginData["auth_token"] = requireString(data, "auth_token", "the accepted two-factor code");
    return !refusal;
}

// The login route; true when the gateway accepted the credentials.
bool trelVPN::loginStep() {
    json answer = restAPI(LOGIN_ROUTE, "post", accountBody());
    loginValidated = readLoginAnswer(answer, loginData);
    return loginValidated;
}

// The two-factor route with a freshly typed code; true when the code was accepted.
bool trelVPN::twoFactorStep() {
    const std::string code = lowerText(promptLine("\nTwo factor verification code: "));
    json answer = restAPI(TWO_FACTOR_ROUTE, "post",
                          json{{"email", username},
                               {"password", hashed},
                               {"encrypted", encrypted},
                               {"token", code}});
    return readTwoFactorAnswer(answer, loginData);
}

bool trelVPN::authenticate() {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}});
    bool accepted = loginValidated;
    if (!loginValidated) accepted = loginStep();
    if (loginValidated && truthy(loginData, "two_factor_auth")) accepted = twoFactorStep();
    if (loginValidated) writeTokenFile(requireString(loginData, "auth_token", "the login answer"));
    auto source = loginData.find("auth");
    vorlanAuth = source == loginData.end() || *source == "Vorlan";
    return accepted;
}
