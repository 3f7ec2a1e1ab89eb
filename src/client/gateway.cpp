// The gateway client: one HTTPS exchange per restAPI call, and the login exchange.
#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "client/trelvpn.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/mask.h"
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
const char* const SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

const char* const LOGIN_ROUTE = "account/login-sase-user";
const char* const TWO_FACTOR_ROUTE = "account/validate2FAToken";

// A failure to talk to the gateway, with its description for the log.
struct TransportError {
    std::string description;
};

// Text of an endpoint member: the configuration holds texts, but a hand-edited port may be a number.
std::string endpointText(const json& cloudapi, const std::string& key) {
    auto it = cloudapi.find(key);
    if (it != cloudapi.end() && it->is_string()) return it->get<std::string>();
    if (it != cloudapi.end() && it->is_number_integer()) return it->dump();
    throw Failure("Configuration member '" + key + "' of the gateway endpoint is missing or not a text");
}

struct Endpoint {
    std::string proto, server, port;
};

// Looked up at every call: the login dialogue may switch the run to a private cloud.
Endpoint currentEndpoint(const json& cfg) {
    const std::string env = requireString(cfg, "env", "the configuration");
    auto entry = cfg.find(env);
    if (entry == cfg.end() || !entry->is_object() || !entry->contains("cloudapi") ||
        !(*entry)["cloudapi"].is_object())
        throw Failure("Configuration entry '" + env + "' lacks the object member 'cloudapi'");
    const json& cloudapi = (*entry)["cloudapi"];
    return {endpointText(cloudapi, "proto"), endpointText(cloudapi, "server"),
            endpointText(cloudapi, "port")};
}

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

std::string readOptionalFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class CurlExchange {
public:
    CurlExchange() : easy_(curl_easy_init()) {
        if (!easy_) throw TransportError{"the HTTP client could not be initialised"};
        errorText_[0] = '\0';
    }
    ~CurlExchange() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(easy_);
    }
    CurlExchange(const CurlExchange&) = delete;
    CurlExchange& operator=(const CurlExchange&) = delete;

    void addHeader(const std::string& line) {
        curl_slist* grown = curl_slist_append(headers_, line.c_str());
        if (!grown) throw TransportError{"out of memory for the request headers"};
        headers_ = grown;
    }
    std::string escape(const std::string& text) {
        char* escaped = curl_easy_escape(easy_, text.data(), static_cast<int>(text.size()));
        std::string result = escaped ? escaped : "";
        curl_free(escaped);
        return result;
    }
    void setPostBody(std::string body) {
        body_ = std::move(body);
        curl_easy_setopt(easy_, CURLOPT_POST, 1L);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    }
    void trustAlso(const std::string& extraPemPath) {
        // The system's authorities stay trusted beside the private cloud's own.
        caBlob_ = readOptionalFile(SYSTEM_CA_BUNDLE) + "\n" + safeReadFile(extraPemPath) + "\n";
        curl_blob blob{caBlob_.data(), caBlob_.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Returns the HTTP status and the body; interrupts and transport failures throw.
    std::pair<long, std::string> perform(const std::string& url);

private:
    static size_t collect(char* data, size_t size, size_t count, void* self);
    static int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return interruptPending() ? 1 : 0;
    }

    CURL* easy_;
    curl_slist* headers_ = nullptr;
    std::string body_, answer_, caBlob_;
    char errorText_[CURL_ERROR_SIZE];
};

size_t CurlExchange::collect(char* data, size_t size, size_t count, void* self) {
    auto* exchange = static_cast<CurlExchange*>(self);
    if (exchange->answer_.size() + size * count > MAX_ANSWER_BYTES) return 0;
    exchange->answer_.append(data, size * count);
    return size * count;
}

std::pair<long, std::string> CurlExchange::perform(const std::string& url) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, TOTAL_TIMEOUT_S);
    // No signals from libcurl: the spinner thread and the watchdog's alarm share the process.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlExchange::collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlExchange::progress);

    CURLcode rc = curl_easy_perform(easy_);
    checkInterrupt();
    if (rc != CURLE_OK) {
        std::string description = curl_easy_strerror(rc);
        if (errorText_[0] != '\0') description += ": " + std::string(errorText_);
        throw TransportError{description};
    }
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return {status, std::move(answer_)};
}

// "?name=value&..." from the members of data, or nothing when it has none.
std::string queryString(CurlExchange& exchange, const json& data) {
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
    const Endpoint endpoint = currentEndpoint(trelCfg);
    const std::string gateway = endpoint.proto + endpoint.server + ":" + endpoint.port;
    try {
        CurlExchange exchange;
        // Taken afresh at every call: the login and the device choice change them.
        exchange.addHeader(headerLine("Content-Type", "application/json"));
        exchange.addHeader(headerLine("ATOKEN", applicationToken()));
        exchange.addHeader(headerLine("Authorization", memberOrEmpty(loginData, "auth_token")));
        exchange.addHeader(headerLine("VC_id", memberOrEmpty(trelCfg.value("connectTo", json()), "VC_id")));
        const std::string extraAuthorities = caBundlePath();
        if (!extraAuthorities.empty()) exchange.trustAlso(extraAuthorities);

        std::string url = gateway + "/agw/" + route;
        if (request == "post")
            exchange.setPostBody(data.dump(-1, ' ', false, json::error_handler_t::replace));
        else
            url += queryString(exchange, data);
        auto [status, body] = exchange.perform(url);
        json answer;
        try {
            answer = json::parse(body);
        } catch (const json::parse_error& e) {
            throw TransportError{"answer with HTTP status " + std::to_string(status) +
                                 " is not JSON: " + e.what()};
        }
        LOG_DEBUG("response.status_code = %s", status);
        if (trelLogger::enabled(Level::DEBUG))
            LOG_DEBUG("response.json() = %s",
                      maskSecrets(answer).dump(4, ' ', true, json::error_handler_t::replace));
        return answer;
    } catch (const TransportError& failure) {
        print("\nFailed to communicate with Vorlan SASE cloud (" + gateway +
              "), please try again later.\nIf the problem persists please contact Vorlan support!\n");
        LOG_ERROR("Request to %s failed: %s", gateway + "/agw/" + route, failure.description);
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
