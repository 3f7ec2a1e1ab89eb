/*
 * Finds the gateway endpoint and the trust text afresh on each call, but asks the HTTPS module for
 * its function table once and keeps the answer for the whole process.
 */
#include "client/transport.h"

#include <fstream>
#include <sstream>

#include "utils/modules.h"
#include "client/trelvpn.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/safefile.h"
#include "utils/settings.h"

namespace {

const char* const SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
const char* const HTTPS_MODULE = "vorlan-sase-https.so";

// Text of an endpoint member: the configuration holds texts, but a hand-edited port may be a number.
std::string endpointText(const json& cloudapi, const std::string& key) {
    auto it = cloudapi.find(key);
    if (it != cloudapi.end() && it->is_string()) return it->get<std::string>();
    // An integer 443 becomes the text "443", just as if it had been quoted; a fraction, a boolean
    // or null falls through to the Failure.
    if (it != cloudapi.end() && it->is_number_integer()) return it->dump();
    throw Failure("Configuration member '" + key + "' of the gateway endpoint is missing or not a text");
}

// A file that cannot be opened reads as "", so gatewayTrust() then goes on with the extra bundle
// alone.
std::string readOptionalFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

GatewayEndpoint gatewayEndpoint(const json& cfg) {
    const std::string env = requireString(cfg, "env", "the configuration");
    auto entry = cfg.find(env);
    // The order matters: [] on a const object needs the key to exist, so contains() has to come
    // first.
    if (entry == cfg.end() || !entry->is_object() || !entry->contains("cloudapi") ||
        !(*entry)["cloudapi"].is_object())
        throw Failure("Configuration entry '" + env + "' lacks the object member 'cloudapi'");
    const json& cloudapi = (*entry)["cloudapi"];
    return {endpointText(cloudapi, "proto"), endpointText(cloudapi, "server"), endpointText(cloudapi, "port")};
}

std::string gatewayTrust() {
    const std::string extraAuthorities = caBundlePath();
    if (extraAuthorities.empty()) return "";
    // The system's authorities stay trusted beside the private cloud's own.
    return readOptionalFile(SYSTEM_CA_BUNDLE) + "\n" + safeReadFile(extraAuthorities) + "\n";
}

const VsHttpsApi* httpsModule() {
    // If loading throws, the static stays unset and the next call tries again; a nullptr result is
    // kept.
    static const VsHttpsApi* api = reinterpret_cast<VsHttpsEntry>(moduleSymbol(HTTPS_MODULE, VS_HTTPS_ENTRY))();
    return api;
}

int interruptedForModule() { return interruptPending() ? 1 : 0; }
