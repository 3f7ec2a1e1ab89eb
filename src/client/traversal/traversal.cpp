// NAT traversal: ICE negotiation with the device through the gateway, then
// the tunnel on the punched path. Up to three attempts.
#include <array>
#include <chrono>
#include <memory>

#include "client/traversal/traversal.h"

#include "client/gateway/gateway.h"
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
// Our probe may be lost too: it goes again at this interval while we wait.
constexpr double PROBE_INTERVAL = 1;
constexpr double AFTER_EXCHANGE_WAIT = 1;
constexpr double AFTER_REWRITE_WAIT = 6;
const std::string PROBE = "Hello!";
// A resolver that does not answer must not hold the negotiation: the name
// of the STUN server gets as long as a gateway exchange gets to connect.
constexpr int RESOLVE_LIMIT_MS = 10000;
// The one component of the stream: OpenVPN needs one path.
constexpr int ICE_COMPONENT = 1;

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
    bool last() const { return number == static_cast<int>(ICE_DELAY.size()); }
};

enum class NatTraversal::Outcome { Failed, PublicAddress, Punched };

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
    const std::string text = "Failed to complete Vorlan SASE Client negotiations with " + config.connectToStr() + "!";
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
    LOG_DEBUG("sending %s on component %d", printableBytes(PROBE), ICE_COMPONENT);
    if (!agent->send(PROBE)) return checksFailed(a, "The ICE agent could not send the probe datagram");
    auto reply = agent->receive(PROBE_INTERVAL);
    for (double waited = PROBE_INTERVAL; !reply && waited < DATAGRAM_TIME_LIMIT; waited += PROBE_INTERVAL) {
        LOG_DEBUG("no datagram from the device yet: sending %s again", printableBytes(PROBE));
        if (!agent->send(PROBE)) return checksFailed(a, "The ICE agent could not send the probe datagram");
        reply = agent->receive(PROBE_INTERVAL);
    }
    if (!reply)
        return checksFailed(a, "No datagram came back from the device within " +
                                   std::to_string(int(DATAGRAM_TIME_LIMIT)) + " s");
    LOG_DEBUG("received %s on component %d", printableBytes(*reply), ICE_COMPONENT);
    a.loop.wait(AFTER_EXCHANGE_WAIT);
    const auto [remoteAddress, remotePort] = reachedRemote(*agent, answer.candidates[answer.index]);
    agent.reset();
    punchProfile(tunnel.profileFile(), localPortOf(local), remoteAddress, remotePort);
    a.loop.wait(AFTER_REWRITE_WAIT);
    return Outcome::Punched;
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

void NatTraversal::tryTrelVPN(int delaySeconds, const TunnelEvents& events) {
    LOG_DEBUG("Method invoked => %s", json{{"delay", delaySeconds}});
    delay = delaySeconds;
    routeGLibLogging();
    IceLoop loop;
    for (int number = 1; number <= static_cast<int>(ICE_DELAY.size()); ++number) {
        Attempt attempt{loop, number};
        if (negotiate(attempt) != Outcome::Failed && startTunnel(events)) return;
    }
}
