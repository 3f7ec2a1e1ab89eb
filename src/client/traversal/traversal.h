// The NAT traversal owner: ICE negotiations with the device through the
// gateway, each followed by the tunnel on the punched path (`tryTrelVPN`).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "client/store/jsonfields.h"
#include "client/traversal/ice.h"

class ConfigFile;
class GatewayClient;
class IceAgent;
class IceLoop;
class Spinner;
class TunnelDaemon;
class RelayForwarder;
struct NetworkIdentity;
struct RelayCredentials;

// The gateway's reply to an offer, as the negotiation goes on from it.
struct OfferReply {
    enum class Kind {
        Refused,        // the cloud refused: reason is its message, or says it gave none
        Unusable,       // reason says what is wrong with the device's answer
        PublicAddress,  // the device has a public address: the profile stays as it is
        Answered,       // answer holds the device's candidates and credentials
    };
    Kind kind = Kind::Unusable;
    std::string reason;
    std::optional<IceAnswer> answer;
};
OfferReply readOfferReply(const json& reply);

// How the traversal has the session start and end the tunnel on the path it punched.
struct TunnelEvents {
    std::function<bool()> connect;     // true when the tunnel came up
    std::function<void()> disconnect;  // after a start that failed
};

class NatTraversal {
public:
    NatTraversal(const ConfigFile& config, GatewayClient& gateway, const TunnelDaemon& tunnel,
                 const NetworkIdentity& network, Spinner& spinner);
    // Up to three negotiations, each followed by a tunnel start on its path,
    // until one comes up. delay (seconds, 0 for the built-in waits) replaces
    // the wait before each negotiation's checks. When the installation
    // settings give relay credentials, one more negotiation follows through
    // the configuration's relay (TURN) server, and OpenVPN goes through the
    // relay forwarder; relayAtOnce makes that the only one. A relay that
    // refuses the credentials or an allocation, or cannot be reached, ends
    // the run with status 1 and one line that names it.
    void tryTrelVPN(int delay, const TunnelEvents& events, bool relayAtOnce = false);

    struct Attempt;      // one of the negotiations
    enum class Outcome;  // how a negotiation ended

private:
    Outcome unableToComplete(const std::string& quoting);
    Outcome checksFailed(const Attempt& a, const std::string& why);
    json sendOffer(const json& offer);
    std::optional<Outcome> unanswered(const OfferReply& reply);
    Outcome punch(Attempt& a, std::unique_ptr<IceAgent>& agent, const IceCandidate& local, const IceAnswer& answer);
    Outcome negotiateWith(Attempt& a, std::unique_ptr<IceAgent>& agent);
    Outcome negotiate(Attempt& a);
    bool startTunnel(const TunnelEvents& events);
    std::string relayName() const;
    Outcome negotiateThroughRelay(Attempt& a, RelayForwarder& forwarder, const std::string& relayAddress,
                                  const std::string& relay);
    bool tryRelay(Attempt& a, const RelayCredentials& credentials, const TunnelEvents& events);

    const ConfigFile& config;
    GatewayClient& gateway;
    const TunnelDaemon& tunnel;
    const NetworkIdentity& network;
    Spinner& spinner;
    int delay = 0;
};
