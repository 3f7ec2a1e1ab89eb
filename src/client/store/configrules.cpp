// The configuration a fresh installation starts with, the checks of its
// members and the reader of its STUN endpoint.
#include "client/store/configrules.h"

#include "utils/failure.h"
#include "utils/settings.h"

namespace {

// The cloud endpoints a fresh installation starts with. Every built-in host name
// of the client lives here.
const char* PRODUCTION_GATEWAY = "agw.vorlan.example";
const char* QA_GATEWAY = "agw.qa.vorlan.example";
const char* DEVELOPMENT_GATEWAY = "agw.dev.vorlan.example";
const char* PRODUCTION_STUN = "stun.vorlan.example";
const char* QA_STUN = "stun.qa.vorlan.example";  // shared by QA and development
const int STUN_PORT = 8743;

json endpoint(const char* gateway, const char* stunHost) {
    json e;
    e["cloudapi"] = {{"proto", "https://"}, {"server", gateway}, {"port", "443"}};
    e["stun"] = {{"host", stunHost}, {"port", STUN_PORT}};
    e["turn"] = {{"host", stunHost}, {"port", STUN_PORT}};
    return e;
}

}  // namespace

json defaultConfig() {
    json c;
    c["rememberMe"] = false;
    c["connectTo"] = json::object();
    c["env"] = "production";
    c["production"] = endpoint(PRODUCTION_GATEWAY, PRODUCTION_STUN);
    c["QA"] = endpoint(QA_GATEWAY, QA_STUN);
    c["development"] = endpoint(DEVELOPMENT_GATEWAY, QA_STUN);
    return c;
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

StunEndpoint stunEndpoint(const json& cfg) {
    StunEndpoint found;
    const json endpoint = cfg.is_object() ? cfg.value(cfg.value("env", ""), json::object()) : json();
    const json stun = endpoint.is_object() ? endpoint.value("stun", json()) : json();
    if (!stun.is_object()) return found;
    const json host = stun.value("host", json()), port = stun.value("port", json());
    if (host.is_string()) found.host = host.get<std::string>();
    if (port.is_number_integer()) found.port = port.get<long long>();
    return found;
}
