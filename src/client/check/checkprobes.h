// The probes of the network check. Each returns one item: ok or a problem,
// a line for people and the facts for the JSON form. Every network wait is
// bounded; none changes anything on the machine.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/check/checkitem.h"
#include "client/gateway/transport.h"
#include "utils/settings.h"

CheckItem probeDefaultRoute(const std::string& mac, const std::string& address);
// Name resolution, TCP connect and TLS handshake with the gateway's trust,
// one item each; a step that could not run because an earlier one failed is a
// problem that says so.
std::vector<CheckItem> probeGateway(const GatewayEndpoint& endpoint);
// The STUN server's answer, then the NAT's mapping behaviour seen from the
// same local port through the server's other address.
std::vector<CheckItem> probeStun(const std::string& host, long long port);
CheckItem probeOpenVPN();
CheckItem probeTun();
// The resolver manager, and whether DNS settings a device pushes would take effect.
CheckItem probeDns();

// The relay (TURN) server: not configured (no credentials in the
// installation settings: unknown, which changes no verdict), or an
// allocation with the credentials, deleted again at once, bounded in time.
struct RelayTarget {
    std::string host;
    long long port = 0;
    std::optional<RelayCredentials> credentials;
};
CheckItem probeRelayServer(const RelayTarget& relay);

// Every probe, in the order the report lists them: the default route (with
// the MAC and address of its interface), the gateway cfg names, the STUN
// server (host, port), the relay, openvpn, the tun device, DNS. The gateway,
// the STUN server and the relay are waited for at the same time.
std::vector<CheckItem> probeAll(const nlohmann::ordered_json& cfg, const std::string& mac,
                                const std::string& address, const std::pair<std::string, long long>& stun,
                                const RelayTarget& relay);
