// What every HTTPS exchange with the gateway shares: where the gateway is and
// which certificates it must present. The network check uses the same, so it
// trusts exactly what a connect trusts.
#pragma once
#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <string>

struct GatewayEndpoint {
    std::string proto, server, port;
};

// The gateway of the configuration's current environment; throws Failure when
// the configuration does not name one.
GatewayEndpoint gatewayEndpoint(const nlohmann::ordered_json& cfg);

// HTTPS only, the peer's certificate and host name verified against the
// system's authorities plus the installation's extra bundle. caStorage holds
// the bundle text and must outlive the transfer.
void applyGatewayTrust(CURL* easy, std::string& caStorage);
