// The configuration a fresh installation starts with.
#include "client/trelvpn.h"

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
