// Reading members of the gateway's answers and of config.json.
#include "client/store/jsonfields.h"

#include "utils/failure.h"

bool truthy(const json& obj, const std::string& key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    if (it == obj.end()) return false;
    const json& v = *it;
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

std::string requireString(const json& obj, const std::string& key, const std::string& where) {
    if (!obj.is_object() || !obj.contains(key))
        throw Failure(where + " lacks the member \"" + key + "\"");
    if (!obj[key].is_string())
        throw Failure(where + " has a member \"" + key + "\" that is not a string");
    return obj[key].get<std::string>();
}
