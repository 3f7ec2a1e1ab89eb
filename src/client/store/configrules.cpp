// The configuration a fresh installation starts with, the checks of its
// members, the readers of its endpoints and the stored choice's shape.
#include "client/store/configrules.h"

#include "utils/failure.h"
#include "utils/printable.h"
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

namespace {

StunEndpoint serverEndpoint(const json& cfg, const char* record) {
    StunEndpoint found;
    const json endpoint = cfg.is_object() ? cfg.value(cfg.value("env", ""), json::object()) : json();
    const json stun = endpoint.is_object() ? endpoint.value(record, json()) : json();
    if (!stun.is_object()) return found;
    const json host = stun.value("host", json()), port = stun.value("port", json());
    if (host.is_string()) found.host = host.get<std::string>();
    if (port.is_number_integer()) found.port = port.get<long long>();
    return found;
}

}  // namespace

StunEndpoint stunEndpoint(const json& cfg) { return serverEndpoint(cfg, "stun"); }
StunEndpoint turnEndpoint(const json& cfg) { return serverEndpoint(cfg, "turn"); }

namespace {

// Text of an endpoint member: the configuration holds texts, but a hand-edited port may be a number.
std::string endpointText(const json& cloudapi, const std::string& key) {
    auto it = cloudapi.find(key);
    if (it != cloudapi.end() && it->is_string()) return it->get<std::string>();
    if (it != cloudapi.end() && it->is_number_integer()) return it->dump();
    throw Failure("Configuration member '" + key + "' of the gateway endpoint is missing or not a text");
}

}  // namespace

GatewayEndpoint gatewayEndpoint(const json& cfg) {
    const std::string env = requireString(cfg, "env", "the configuration");
    auto entry = cfg.find(env);
    if (entry == cfg.end() || !entry->is_object() || !entry->contains("cloudapi") ||
        !(*entry)["cloudapi"].is_object())
        throw Failure("Configuration entry '" + env + "' lacks the object member 'cloudapi'");
    const json& cloudapi = (*entry)["cloudapi"];
    return {endpointText(cloudapi, "proto"), endpointText(cloudapi, "server"), endpointText(cloudapi, "port")};
}

namespace {

const char* CHOICE_MEMBERS[] = {"VC_id", "VCName", "SerialNum", "conType"};

}  // namespace

std::string missingChoiceMember(const json& entry) {
    for (const char* key : CHOICE_MEMBERS) {
        auto it = entry.find(key);
        if (it == entry.end() || !it->is_string()) return key;
    }
    return "";
}

json storedChoice(const json& entry) {
    json choice = json::object();
    for (const char* key : CHOICE_MEMBERS) choice[key] = entry.at(key);
    return choice;
}

std::string choiceText(const json& choice) {
    return printable(choice.at("SerialNum").get<std::string>() + " (" + choice.at("VCName").get<std::string>() + ")");
}
