// What every HTTPS exchange with the gateway shares: where the gateway is and
// which certificates it must present. The network check uses the same, so it
// trusts exactly what a connect trusts.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "client/modules/https_api.h"

struct GatewayEndpoint {
    std::string proto, server, port;
};

// The gateway of the configuration's current environment; throws Failure when
// the configuration does not name one.
GatewayEndpoint gatewayEndpoint(const nlohmann::ordered_json& cfg);

// The authorities a gateway's certificate must chain to, as the HTTPS
// module's caBlob: "" keeps the system's own; with an extra bundle in the
// installation settings, the system's followed by that bundle.
std::string gatewayTrust();

// The HTTPS module's functions; the first call loads the module (Failure when
// it cannot be found), nullptr when libcurl could not be initialised.
const VsHttpsApi* httpsModule();
// The module's interrupt callback: non-zero once the user pressed Ctrl-C.
int interruptedForModule();
