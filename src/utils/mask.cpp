/*
 * Walks a JSON value recursively and builds a masked copy, leaving the input untouched. Member
 * names alone decide what is hidden, so a bare string or number comes back unchanged.
 */
#include "utils/mask.h"

#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace {

std::string lowerAscii(std::string text) {
    // The cast matters: tolower is undefined for negative values, which bytes above 127 are where
    // char is signed.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Key material goes by many names (privateKey, keyText, clientSecret), so
// any member that names a key or a secret is one.
bool isSecretKey(const std::string& key) {
    static constexpr std::array<std::string_view, 5> secrets{"password", "encrypted", "token", "auth_token",
                                                             "tlsCrypt"};
    for (auto secret : secrets) {
        // These five match exactly, case included; the substring test below ignores case, so
        // "privateKey" is caught there.
        if (key == secret) return true;
    }
    const std::string lower = lowerAscii(key);
    return lower.find("key") != std::string::npos || lower.find("secret") != std::string::npos;
}

}  // namespace

nlohmann::ordered_json maskSecrets(const nlohmann::ordered_json& value) {
    if (value.is_array()) {
        nlohmann::ordered_json copy = nlohmann::ordered_json::array();
        for (const auto& item : value) copy.push_back(maskSecrets(item));
        return copy;
    }
    if (!value.is_object()) return value;
    nlohmann::ordered_json copy = nlohmann::ordered_json::object();
    for (const auto& [key, member] : value.items()) {
        // The whole member is replaced, even an object or array, without descending into it. A
        // null is kept, so the log still shows that the secret was unset.
        if (isSecretKey(key) && !member.is_null()) {
            copy[key] = "***";
        } else {
            copy[key] = maskSecrets(member);
        }
    }
    return copy;
}
