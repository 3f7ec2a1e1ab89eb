// The texts of the login dialogue: typed ports and host names, and the
// gateway's login and two-factor answers.
#include "client/gateway/loginanswer.h"

#include "utils/failure.h"

namespace {

const char* const LOGIN_ROUTE = "account/login-sase-user";
const char* const TWO_FACTOR_ROUTE = "account/validate2FAToken";

// Text made of blanks alone gives "", which must be caught first because there is no first
// character to cut from.
std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

// The envelope every answer comes in; true when the gateway refused.
bool refused(const json& answer, const std::string& route) {
    // The type and presence tests stand before the indexing, since operator[] on a const json
    // object needs the key to exist.
    if (!answer.is_object() || !answer.contains("error") || !answer["error"].is_boolean())
        throw Failure("Gateway answer of " + route + " lacks the boolean member 'error'");
    // Required for a refusal too, because its message is read from there.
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

int portNumber(const std::string& text, const std::string& what) {
    const std::string digits = trimBlanks(text);
    size_t start = !digits.empty() && digits[0] == '+' ? 1 : 0;
    // The limit of five digits keeps std::stoi from overflowing. " +443 " is trimmed, loses its
    // sign and gives 443; "99999" passes here and fails the range check; a lone "+" or "80a"
    // becomes 0 and fails there as well.
    bool valid = digits.size() > start && digits.size() - start <= 5 &&
                 digits.find_first_not_of("0123456789", start) == std::string::npos;
    const int port = valid ? std::stoi(digits.substr(start)) : 0;
    if (port < 1 || port > 65535) throw Failure(what + " is not a port number: '" + text + "'");
    return port;
}

std::pair<std::string, std::string> splitHostPort(const std::string& value, const std::string& option) {
    const auto colon = value.find(':');
    // Exactly one colon is allowed, so a literal IPv6 address is refused. Either part may still be
    // empty: "gw:" gives "gw" and "".
    if (colon == std::string::npos || value.find(':', colon + 1) != std::string::npos)
        throw Failure("The value of " + option + " must be host and port joined by ':', not '" + value + "'");
    return {value.substr(0, colon), value.substr(colon + 1)};
}

bool readLoginAnswer(const json& answer, json& loginData) {
    const bool refusal = refused(answer, LOGIN_ROUTE);
    // Replaced before the members are checked, so loginData already holds the new answer when a
    // Failure is thrown below.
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
    // Only one member is written; whatever else loginData holds from the login answer stays.
    if (refusal)
        loginData["message"] = requireString(data, "message", "the refused two-factor code");
    else
        loginData["auth_token"] = requireString(data, "auth_token", "the accepted two-factor code");
    return !refusal;
}

