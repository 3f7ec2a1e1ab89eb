// What config.json holds: its defaults, the checks of its members, the
// readers of the endpoints of its environments and the shape of the stored
// choice (connectTo). Pure: the file itself is the configuration owner's
// (config.h).
#pragma once
#include <optional>
#include <string>

#include "client/store/jsonfields.h"

// The default configuration content.
json defaultConfig();

// The checks of config.json. Start-up makes each at the step that first uses
// what it checks; each throws Failure naming fileName.
void requireConfigObject(const json& cfg, const std::string& fileName);
// The member key ("env", "connectTo" or "rememberMe") of an object cfg, when
// it holds its kind of value: a text, an object, true or false.
const json& requireConfigMember(const json& cfg, const std::string& key, const std::string& fileName);
void requireKnownEnvironment(const std::string& env, const std::string& fileName);

// The STUN server of the configuration's current environment, as written:
// each part absent when it is missing or of the wrong kind. The connect and
// the network check read it here and judge it each their own way.
struct StunEndpoint {
    std::optional<std::string> host;
    std::optional<long long> port;
    // A host text and a port from 1 to 65535: what a negotiation can use.
    bool usable() const { return host && port && *port >= 1 && *port <= 65535; }
};
StunEndpoint stunEndpoint(const json& cfg);
// The relay (TURN) server of the current environment, read the same way.
StunEndpoint turnEndpoint(const json& cfg);

struct GatewayEndpoint {
    std::string proto, server, port;
};
// The gateway of the configuration's current environment; throws Failure when
// the configuration does not name one.
GatewayEndpoint gatewayEndpoint(const json& cfg);

// The stored choice, connectTo: the device entry the user chose from the
// gateway's list, cut down to what later runs read of it. The first of
// VC_id, VCName, SerialNum, conType that the entry lacks as a string, or ""
// when it can be stored as the choice.
std::string missingChoiceMember(const json& entry);
// The stored choice: exactly VC_id, VCName, SerialNum, conType, in this order.
json storedChoice(const json& entry);
// SerialNum + " (" + VCName + ")" of a stored choice.
std::string choiceText(const json& choice);
