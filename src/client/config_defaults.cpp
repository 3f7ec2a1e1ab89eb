#include "client/trelvpn.h"
#include "utils/failure.h"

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
