// NAT traversal: ICE negotiation with the device through the gateway, then
// the tunnel on the punched path. Up to three attempts.
#include <array>
#include <chrono>
#include <memory>

#include "client/traversal/traversal.h"

#include "client/gateway/gateway.h"
#include "client/relay/forwarderlink.h"
#include "client/relay/relayedtunnel.h"
#include "client/relay/relayprobe.h"
#include "client/store/config.h"
#include "client/traversal/ice.h"
#include "client/traversal/punch.h"
#include "client/tunnel/tunnel.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/mask.h"
#include "utils/printable.h"
#include "utils/resolve.h"
#include "utils/settings.h"
#include "utils/spinner.h"

namespace {

// Seconds before the checks of each attempt; the list's length is the
// number of attempts. --delay replaces every one of them.
constexpr std::array<int, 3> ICE_DELAY = {2, 5, 10};
// libnice's own STUN timing, used for gathering and checks alike: a 500 ms
// first timeout, doubled over 3 retransmissions, about 7.5 s in all. It then
// reports gathering done without a server-reflexive candidate, or the
// component failed. The limits below only guard against an agent that
// reports neither.
constexpr double GATHER_TIME_LIMIT = 15;
constexpr double CHECKS_TIME_LIMIT = 20;
// The device answers right after its own checks. Those may still be waiting
// for a retransmission when ours are done: a check that the client's NAT
// dropped before the client's first packet opened it is sent again only after
// the STUN back-off (3.5, 7.5, 15.5 s after the device's first), and on a
// lossy path a lost check costs another round. A datagram that does not come
// within this time counts as failed checks rather than waiting forever.
constexpr double DATAGRAM_TIME_LIMIT = 15;
constexpr double AFTER_EXCHANGE_WAIT = 1;
constexpr double AFTER_REWRITE_WAIT = 6;
// A resolver that does not answer must not hold the negotiation: the name
// of the STUN server gets as long as a gateway exchange gets to connect.
constexpr int RESOLVE_LIMIT_MS = 10000;
// The allocation test before a relayed negotiation, name resolution included.
constexpr int RELAY_PROBE_LIMIT_MS = 5000;
// The forwarder's gathering at the relay, and its checks and datagram
// exchange with the device, each with room for its own limits.
constexpr double RELAY_GATHER_LIMIT = 20;
constexpr double RELAY_CHECKS_LIMIT = CHECKS_TIME_LIMIT + DATAGRAM_TIME_LIMIT + AFTER_EXCHANGE_WAIT + 10;
// Through the relay no NAT mapping has to settle before the checks or
// before OpenVPN starts: the device has gathered before it answers, its
// checks open its own NAT towards the relay, and the forwarder's second
// after the datagram exchange gives the device time to start its server.
constexpr int RELAYED_CHECKS_WAIT = 1;
constexpr const char* FORWARDER_ADDRESS = "127.0.0.1";

// The STUN server of the configuration's current environment as an IPv4
// address; "" with the reason when it is not configured or does not resolve.
std::string stunServer(const StunEndpoint& stun, const std::string& env, unsigned& port, std::string& problem) {
    if (!stun.usable()) {
        problem = "No valid STUN server (host and port) is configured for the " + env + " environment!";
        return "";
    }
    port = static_cast<unsigned>(*stun.port);
    std::string error;
    const std::string address = firstIPv4Within(*stun.host, RESOLVE_LIMIT_MS, error);
    if (address.empty()) problem = "Unable to resolve the STUN server " + *stun.host + ": " + error + "!";
    return address;
}

long long nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

json offerOf(const IceAgent& agent, const std::vector<IceCandidate>& candidates, int index) {
    json lines = json::array();
    for (const auto& c : candidates) lines.push_back(c.line);
    return {{"candidates", lines}, {"password", agent.localPassword()},
            {"username", agent.localUsername()}, {"index", index}};
}

// Where OpenVPN must send: the address and port at which the checks reached
// the device. That is the answered candidate, unless the device sits behind a
// NAT that gives each destination a port of its own (its checks then came
// from a peer-reflexive address) or shares a network with this machine (the
// checks found its host candidate).
std::pair<std::string, int> reachedRemote(const IceAgent& agent, const IceCandidate& answered) {
    const auto reached = agent.selectedRemote();
    if (!reached || (reached->first == answered.address && reached->second == answered.port))
        return {answered.address, answered.port};
    LOG_DEBUG("the checks reached the device at %s:%d, not at its answered candidate %s:%d",
              reached->first, reached->second, answered.address, answered.port);
    return *reached;
}

}  // namespace

struct NatTraversal::Attempt {
    IceLoop& loop;
    int number;
    bool relayFollows = false;  // a relayed negotiation comes after the punched ones
    bool relayed = false;       // this one goes through the relay
    // Nothing is tried after it: its failure says " Exiting ...".
    bool last() const { return relayed || (number == static_cast<int>(ICE_DELAY.size()) && !relayFollows); }
};

enum class NatTraversal::Outcome { Failed, PublicAddress, Punched, Relayed };

OfferReply readOfferReply(const json& reply) {
    const json data = reply.is_object() ? reply.value("data", json()) : json();
    if (truthy(reply, "error")) {
        const json message = data.is_object() ? data.value("message", json()) : json();
        return {OfferReply::Kind::Refused,
                message.is_string() ? message.get<std::string>()
                                    : "The Vorlan SASE cloud refused the negotiation without a reason!",
                std::nullopt};
    }
    AnswerCheck check = checkAnswer(data);
    if (!check.answer) return {OfferReply::Kind::Unusable, check.problem, std::nullopt};
    if (check.answer->index == -1) return {OfferReply::Kind::PublicAddress, "", std::nullopt};
    return {OfferReply::Kind::Answered, "", std::move(check.answer)};
}

NatTraversal::NatTraversal(const ConfigFile& config, GatewayClient& gateway, const TunnelDaemon& tunnel,
                           const NetworkIdentity& network, Spinner& spinner)
    : config(config), gateway(gateway), tunnel(tunnel), network(network), spinner(spinner) {}

// An attempt that ends before the checks: the reason, then the common line.
// The reason may quote the gateway or the device.
NatTraversal::Outcome NatTraversal::unableToComplete(const std::string& quoting) {
    const std::string reason = printable(quoting);
    spinner.stop();
    print("\bFAILED!");
    print(reason);
    LOG_ERROR(reason);
    const std::string text = "Unable to complete Vorlan SASE Client negotiations with " + config.connectToStr() + "!";
    print("\n" + text);
    LOG_ERROR(text);
    return Outcome::Failed;
}

NatTraversal::Outcome NatTraversal::checksFailed(const Attempt& a, const std::string& why) {
    spinner.stop();
    print("\bFAILED!");
    const std::string text = "Failed to complete Vorlan SASE Client negotiations with " + config.connectToStr() +
                             (a.relayed ? " through the relay " + relayName() : "") + "!";
    print("\n" + text + (a.last() ? " Exiting ..." : ""));
    LOG_ERROR(text);
    LOG_ERROR(why);
    return Outcome::Failed;
}

json NatTraversal::sendOffer(const json& offer) {
    const json& target = config.connectTo();
    json body = {{"clientID", std::to_string(nowMillis())},
                 {"peerVC_id", target.value("VC_id", json(""))},
                 {"guest", target.value("conType", json("")) == json("VPNGuest")},
                 {"offer", offer},
                 {"delay", 1}};
    return gateway.restAPI("vc/vpn/remote-candidates", "post", body);
}

// Steps after a usable answer: the wait, the checks, the datagram exchange,
// the agent closed and the profile pointed at the punched path.
NatTraversal::Outcome NatTraversal::punch(Attempt& a, std::unique_ptr<IceAgent>& agent, const IceCandidate& local,
                                const IceAnswer& answer) {
    agent->setRemoteCredentials(answer.username, answer.password);
    const int wait = delay != 0 ? delay : ICE_DELAY[a.number - 1];
    LOG_DEBUG("waiting %d s before the connectivity checks", wait);
    a.loop.wait(wait);
    std::string why = agent->connect(answer.candidates, CHECKS_TIME_LIMIT);
    if (!why.empty()) return checksFailed(a, why);
    const auto reply = exchangeProbe(*agent, DATAGRAM_TIME_LIMIT, why);
    if (!reply) return checksFailed(a, why);
    LOG_DEBUG("received %s on component %d", printableBytes(*reply), IceAgent::COMPONENT);
    a.loop.wait(AFTER_EXCHANGE_WAIT);
    const auto [remoteAddress, remotePort] = reachedRemote(*agent, answer.candidates[answer.index]);
    agent.reset();
    punchProfile(tunnel.profileFile(), localPortOf(local), remoteAddress, remotePort);
    a.loop.wait(AFTER_REWRITE_WAIT);
    return Outcome::Punched;
}

// How a negotiation ends on a reply without the device's candidates; nothing
// when the device answered.
std::optional<NatTraversal::Outcome> NatTraversal::unanswered(const OfferReply& reply) {
    switch (reply.kind) {
        case OfferReply::Kind::Refused:
            return unableToComplete(reply.reason);
        case OfferReply::Kind::Unusable:
            return unableToComplete("Unusable negotiation answer from " + config.connectToStr() + ": " +
                                    reply.reason + "!");
        case OfferReply::Kind::PublicAddress:
            LOG_WARNING("VPN Server has a public IP and no NAT, bypassing Vorlan SASE Client negotiations!");
            return Outcome::PublicAddress;
        case OfferReply::Kind::Answered:
            break;
    }
    return std::nullopt;
}

NatTraversal::Outcome NatTraversal::negotiateWith(Attempt& a, std::unique_ptr<IceAgent>& agent) {
    if (!agent->gather(GATHER_TIME_LIMIT))
        return unableToComplete("ICE candidate gathering did not finish!");
    const std::vector<IceCandidate> locals = agent->localCandidates();
    const int index = chooseLocalCandidate(locals, network.activeNetworkIP);
    json offer = offerOf(*agent, locals, index);
    LOG_DEBUG("Local candidates message =>\n%s", maskSecrets(offer).dump(4));
    // Offering some other candidate would make OpenVPN bind a port that no
    // NAT mapping of the checks belongs to: the attempt fails instead.
    if (index < 0)
        return unableToComplete(network.activeNetworkIP.empty()
                                    ? "The interface of the default route has no IPv4 address to negotiate from!"
                                    : "No ICE candidate was gathered on the local address " + network.activeNetworkIP + "!");
    const IceCandidate& local = locals[index];
    offer["candidates"] = json::array({local.line});
    offer["index"] = 0;
    LOG_DEBUG("Selected local candidate =>\n%s", candidateFields(local).dump(2));
    const OfferReply reply = readOfferReply(sendOffer(offer));
    if (const auto outcome = unanswered(reply)) return *outcome;
    return punch(a, agent, local, *reply.answer);
}

// One negotiation, up to the rewritten profile. The agent lives only in here:
// whatever way the attempt ends (an interrupt included) its sockets are freed
// before anything else happens.
NatTraversal::Outcome NatTraversal::negotiate(Attempt& a) {
    printRaw(std::string("\nInitiating") + (a.number == 1 ? " " : " another attempt at ") +
             "Vorlan SASE Client negotiations (this may take a few seconds) ...  ");
    spinner.start();
    unsigned stunPort = 0;
    std::string problem;
    const std::string stunAddress = stunServer(config.stun(), config.values().value("env", ""), stunPort, problem);
    if (stunAddress.empty()) return unableToComplete(problem);
    // Only the default-route address: its server-reflexive candidate is the
    // one to offer, and no other interface is probed.
    auto agent = std::make_unique<IceAgent>(a.loop, stunAddress, stunPort,
                                            isIpLiteral(network.activeNetworkIP) ? network.activeNetworkIP : "");
    try {
        Outcome outcome = negotiateWith(a, agent);
        agent.reset();
        return outcome;
    } catch (...) {
        agent.reset();
        throw;
    }
}

// The tunnel on the punched (or, for a public device, unchanged) profile.
bool NatTraversal::startTunnel(const TunnelEvents& events) {
    spinner.stop();
    print("\bdone.");
    if (events.connect()) {
        print("\nConnected to " + config.connectToStr() + ".");
        return true;
    }
    events.disconnect();
    print("\nUnable to make a Vorlan SASE Client connection to " + config.connectToStr() + "!");
    return false;
}

std::string NatTraversal::relayName() const {
    const StunEndpoint turn = config.turn();
    // The user's file may hold anything: the name reaches the console as text.
    return turn.usable() ? printable(*turn.host) + ":" + std::to_string(*turn.port) : "(none configured)";
}

// The negotiation through the relay, up to the profile pointed at the
// forwarder: the forwarder gathers its relayed candidate, the device gets
// it as the offer's one candidate, and the forwarder runs the checks.
NatTraversal::Outcome NatTraversal::negotiateThroughRelay(Attempt& a, RelayForwarder& forwarder,
                                                          const std::string& relayAddress, const std::string& relay) {
    const json gathered = forwarder.next(RELAY_GATHER_LIMIT);
    if (gathered.contains("error"))
        return unableToComplete("The relay forwarder could not gather at the relay " + relay + ": " +
                                gathered.value("error", std::string()) + "!");
    json offer = {{"candidates", gathered.value("candidates", json::array())},
                  {"password", gathered.value("password", "")},
                  {"username", gathered.value("username", "")},
                  {"index", 0}};
    LOG_DEBUG("Local candidates message =>\n%s", maskSecrets(offer).dump(4));
    LOG_DEBUG("relayed candidate allocated at %s", relayAddress);
    const OfferReply reply = readOfferReply(sendOffer(offer));
    if (const auto outcome = unanswered(reply)) {
        forwarder.end();
        return *outcome;
    }
    json lines = json::array();
    for (const auto& c : reply.answer->candidates) lines.push_back(c.line);
    const int wait = delay != 0 ? delay : RELAYED_CHECKS_WAIT;
    forwarder.send({{"answer", {{"candidates", lines},
                                {"username", reply.answer->username},
                                {"password", reply.answer->password},
                                {"index", reply.answer->index}}},
                    {"wait", wait}});
    const json punched = forwarder.next(wait + RELAY_CHECKS_LIMIT);
    if (punched.contains("error")) return checksFailed(a, punched.value("error", std::string()));
    const auto listen = punched.value("listen", json()), openvpnPort = punched.value("openvpnPort", json());
    if (!listen.is_number_integer() || !openvpnPort.is_number_integer())
        return checksFailed(a, "The relay forwarder gave no ports");
    LOG_DEBUG("the relay forwarder reached the device at %s", punched.value("remote", std::string()));
    punchProfile(tunnel.profileFile(), openvpnPort.get<int>(), FORWARDER_ADDRESS, listen.get<int>());
    return Outcome::Relayed;
}

// The relayed negotiation and the tunnel on its path. The forwarder lives
// in here until the tunnel is up and handed to it; any other way out ends it.
bool NatTraversal::tryRelay(Attempt& a, const RelayCredentials& credentials, const TunnelEvents& events) {
    const std::string relay = relayName();
    printRaw(std::string("\nInitiating") + (a.number == 1 ? " " : " another attempt at ") +
             "Vorlan SASE Client negotiations through the relay " + relay + " (this may take a few seconds) ...  ");
    spinner.start();
    const StunEndpoint turn = config.turn();
    RelayProbe probe;
    if (!turn.usable()) {
        probe.result = RelayProbe::Result::Unreachable;
        probe.reason = "no valid relay (host and port) is configured for the " +
                       config.values().value("env", std::string()) + " environment";
    } else {
        probe = probeRelay(*turn.host, static_cast<unsigned>(*turn.port), credentials, RELAY_PROBE_LIMIT_MS);
    }
    if (probe.result != RelayProbe::Result::Allocated) {
        spinner.stop();
        print("\bFAILED!");
        const std::string line = relayFailureLine(relay, probe);
        print("\n" + line);
        LOG_ERROR("%s", line);
        throw EndOfRun{1};
    }
    LOG_DEBUG("the relay %s allocated %s for its test in %s s", relay, probe.relayed, millisText(probe.seconds));
    RelayForwarder forwarder(json{
        {"stun", {{"address", ""}, {"port", 0}}},
        {"relay", {{"address", probe.address}, {"port", *turn.port},
                   {"username", credentials.username}, {"password", credentials.password}}},
        {"localAddress", isIpLiteral(network.activeNetworkIP) ? network.activeNetworkIP : ""}});
    const Outcome outcome = negotiateThroughRelay(a, forwarder, probe.address, relay);
    if (outcome == Outcome::Failed) return false;
    if (!startTunnel(events)) return false;
    if (outcome == Outcome::Relayed) {
        forwarder.handOver(tunnel.hold());
        recordRelay(relay);
    }
    return true;
}

void NatTraversal::tryTrelVPN(int delaySeconds, const TunnelEvents& events, bool relayAtOnce) {
    LOG_DEBUG("Method invoked => %s", json{{"delay", delaySeconds}, {"relayAtOnce", relayAtOnce}});
    delay = delaySeconds;
    const std::optional<RelayCredentials> relay = relayCredentials();
    if (relayAtOnce && !relay) {
        const std::string line = "No relay to go to: " + settingsPath() + " has no \"relay\" credentials!";
        print("\n" + line);
        LOG_ERROR("%s", line);
        throw EndOfRun{1};
    }
    routeGLibLogging();
    IceLoop loop;
    int number = 1;
    for (; !relayAtOnce && number <= static_cast<int>(ICE_DELAY.size()); ++number) {
        Attempt attempt{loop, number, relay.has_value()};
        if (negotiate(attempt) != Outcome::Failed && startTunnel(events)) return;
    }
    if (!relay) return;
    Attempt attempt{loop, number, false, true};
    tryRelay(attempt, *relay, events);
}
