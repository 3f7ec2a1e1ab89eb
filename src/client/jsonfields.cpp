// Reading members of the gateway's answers and of config.json.
#include "client/trelvpn.h"
#include "utils/failure.h"
#include "utils/settings.h"

// Checks JSON values before other code relies on them. truthy answers yes or no and treats a
// missing member as false, while the require functions throw Failure with a message that says
// where the value came from and what was wrong. Members of config.json are looked up through a
// table of expected kinds, after requireConfigObject has established that the file holds an
// object.
bool truthy(const json& obj, const std::string& key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    if (it == obj.end()) return false;
    const json& v = *it;
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    // Only emptiness counts for a text, so "0" and "false" are true here although the number 0 is
    // not.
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

namespace {

// What each member of config.json that a run uses must hold.
struct ConfigMemberRule {
    const char* key;
    bool (json::*isKind)() const noexcept;
    const char* notKind;
};
const ConfigMemberRule CONFIG_MEMBERS[] = {
    {"env", &json::is_string, "is not a text"},
    {"connectTo", &json::is_object, "is not an object"},
    {"rememberMe", &json::is_boolean, "is not true or false"},
};

}  // namespace

void requireConfigObject(const json& cfg, const std::string& fileName) {
    if (!cfg.is_object()) throw Failure(fileName + " does not hold a JSON object");
}

// Returns a reference into cfg, which must outlive it. A key without a row in CONFIG_MEMBERS fails
// at the end even when the file has it, so a newly used member needs its row first.
const json& requireConfigMember(const json& cfg, const std::string& key, const std::string& fileName) {
    for (const ConfigMemberRule& rule : CONFIG_MEMBERS) {
        if (key != rule.key) continue;
        auto it = cfg.find(key);
        if (it == cfg.end()) throw Failure(fileName + " lacks the member \"" + key + "\"");
        if (!((*it).*rule.isKind)()) throw Failure(fileName + ": \"" + key + "\" " + rule.notKind);
        return *it;
    }
    throw Failure("config.json has no rule for a member \"" + key + "\"");
}

void requireKnownEnvironment(const std::string& env, const std::string& fileName) {
    if (!knownEnvironment(env)) throw Failure(fileName + ": unknown environment \"" + env + "\"");
}
