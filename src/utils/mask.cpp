#include "utils/mask.h"

#include <array>
#include <string_view>

namespace {

bool isSecretKey(const std::string& key) {
    static constexpr std::array<std::string_view, 4> secrets{"password", "encrypted", "token", "auth_token"};
    for (auto secret : secrets) {
        if (key == secret) return true;
    }
    return false;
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
        if (isSecretKey(key) && !member.is_null()) {
            copy[key] = "***";
        } else {
            copy[key] = maskSecrets(member);
        }
    }
    return copy;
}
