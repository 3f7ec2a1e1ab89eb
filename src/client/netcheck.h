// The probes of the network check. Each returns one item: ok or a problem,
// a line for people and the facts for the JSON form. Every network wait is
// bounded; none changes anything on the machine.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/transport.h"

enum class ItemStatus { Ok, Problem, Unknown };

struct CheckItem {
    std::string key;    // member name in the JSON form
    std::string title;  // what the line is about
    ItemStatus status = ItemStatus::Problem;
    std::string detail;
    nlohmann::ordered_json facts = nlohmann::ordered_json::object();
};

// Addresses of host (AF_INET or AF_UNSPEC), or none with why in problem when
// it cannot be resolved or the resolver does not answer within limitMs.
std::vector<std::string> resolveWithin(const std::string& host, int family, int limitMs, std::string& problem);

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

const char* statusWord(ItemStatus status);
