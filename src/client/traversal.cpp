// NAT traversal: ICE negotiation with the device through the gateway, then
// the tunnel on the punched path. Up to three attempts.
#include <array>
#include <chrono>
#include <memory>

#include "client/ice.h"
#include "client/punch.h"
#include "client/trelvpn.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/mask.h"
#include "utils/printable.h"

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
// The device answers right after its checks; a datagram that does not come
// within this time counts as failed checks rather than waiting forever.
constexpr double DATAGRAM_TIME_LIMIT = 5;
constexpr double AFTER_EXCHANGE_WAIT = 1;
constexpr double AFTER_REWRITE_WAIT = 6;
const std::string PROBE = "Hello!";

enum class Outcome { Failed, PublicAddress, Punched };

struct Attempt {
    trelVPN& s;
    IceLoop& loop;
    int number;
    bool last() const { return number == static_cast<int>(ICE_DELAY.size()); }
};

// Stops the spinner and waits for its thread, so no glyph follows the result word.
void stopSpinner(trelVPN& s) {
    if (s.spinner) s.spinner->stop();
    s.spinner = std::make_unique<spinnerThread>();
}

// An attempt that ends before the checks: the reason, then the common line.
// The reason may quote the gateway or the device.
Outcome unableToComplete(Attempt& a, const std::string& quoting) {
    const std::string reason = printable(quoting);
    stopSpinner(a.s);
    print("\bFAILED!");
    print(reason);
    LOG_ERROR(reason);
    const std::string text = "Unable to complete Vorlan SASE Client negotiations with " + a.s.connectToStr + "!";
    print("\n" + text);
    LOG_ERROR(text);
    return Outcome::Failed;
}

Outcome checksFailed(Attempt& a, const std::string& why) {
    stopSpinner(a.s);
    print("\bFAILED!");
    const std::string text = "Failed to complete Vorlan SASE Client negotiations with " + a.s.connectToStr + "!";
    print("\n" + text + (a.last() ? " Exiting ..." : ""));
    LOG_ERROR(text);
    LOG_ERROR(why);
    return Outcome::Failed;
}

// The STUN server of the current environment as an IPv4 address; "" with
// the reason when it is not configured or does not resolve.
std::string stunServer(const trelVPN& s, unsigned& port, std::string& problem) {
    const std::string env = s.trelCfg.value("env", "");
    const json endpoint = s.trelCfg.value(env, json::object());
    const json stun = endpoint.is_object() ? endpoint.value("stun", json()) : json();
    const json host = stun.is_object() ? stun.value("host", json()) : json();
    const json number = stun.is_object() ? stun.value("port", json()) : json();
    if (!host.is_string() || !number.is_number_integer() || number.get<long long>() < 1 ||
        number.get<long long>() > 65535) {
        problem = "No valid STUN server (host and port) is configured for the " + env + " environment!";
        return "";
    }
    port = number.get<unsigned>();
    std::string error;
    const std::string address = resolveIPv4(host.get<std::string>(), error);
    if (address.empty()) problem = "Unable to resolve the STUN server " + host.get<std::string>() + ": " + error + "!";
    return address;
}

long long nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

json sendOffer(trelVPN& s, const json& offer) {
    const json& target = s.trelCfg["connectTo"];
    json body = {{"clientID", std::to_string(nowMillis())},
                 {"peerVC_id", target.value("VC_id", json(""))},
                 {"guest", target.value("conType", json("")) == json("VPNGuest")},
                 {"offer", offer},
                 {"delay", 1}};
    return s.restAPI("vc/vpn/remote-candidates", "post", body);
}

// Steps after a usable answer: the wait, the checks, the datagram exchange,
// the agent closed and the profile pointed at the punched path.
Outcome punch(Attempt& a, std::unique_ptr<IceAgent>& agent, const IceCandidate& local, const IceAnswer& answer) {
    trelVPN& s = a.s;
    agent->setRemoteCredentials(answer.username, answer.password);
    const int delay = s.args.delay != 0 ? s.args.delay : ICE_DELAY[a.number - 1];
    LOG_DEBUG("waiting %d s before the connectivity checks", delay);
    a.loop.wait(delay);
    std::string why = agent->connect(answer.candidates, CHECKS_TIME_LIMIT);
    if (!why.empty()) return checksFailed(a, why);
    LOG_DEBUG("sending %s on component %d", printableBytes(PROBE), s.component);
    if (!agent->send(PROBE)) return checksFailed(a, "The ICE agent could not send the probe datagram");
    auto reply = agent->receive(DATAGRAM_TIME_LIMIT);
    if (!reply)
        return checksFailed(a, "No datagram came back from the device within " +
                                   std::to_string(int(DATAGRAM_TIME_LIMIT)) + " s");
    LOG_DEBUG("received %s on component %d", printableBytes(*reply), s.component);
    a.loop.wait(AFTER_EXCHANGE_WAIT);
    const IceCandidate& remote = answer.candidates[answer.index];
    agent.reset();
    s.connection = nullptr;
    punchProfile(s.ovpnConfigFile, localPortOf(local), remote.address, remote.port);
    a.loop.wait(AFTER_REWRITE_WAIT);
    return Outcome::Punched;
}

json offerOf(const IceAgent& agent, const std::vector<IceCandidate>& candidates, int index) {
    json lines = json::array();
    for (const auto& c : candidates) lines.push_back(c.line);
    return {{"candidates", lines}, {"password", agent.localPassword()},
            {"username", agent.localUsername()}, {"index", index}};
}

Outcome negotiateWith(Attempt& a, std::unique_ptr<IceAgent>& agent) {
    trelVPN& s = a.s;
    if (!agent->gather(GATHER_TIME_LIMIT))
        return unableToComplete(a, "ICE candidate gathering did not finish!");
    const std::vector<IceCandidate> locals = agent->localCandidates();
    s.index = chooseLocalCandidate(locals, s.activeNetworkIP);
    json offer = offerOf(*agent, locals, s.index);
    LOG_DEBUG("Local candidates message =>\n%s", maskSecrets(offer).dump(4));
    // Offering some other candidate would make OpenVPN bind a port that no
    // NAT mapping of the checks belongs to: the attempt fails instead.
    if (s.index < 0)
        return unableToComplete(a, s.activeNetworkIP.empty()
                                       ? "The interface of the default route has no IPv4 address to negotiate from!"
                                       : "No ICE candidate was gathered on the local address " + s.activeNetworkIP + "!");
    const IceCandidate& local = locals[s.index];
    offer["candidates"] = json::array({local.line});
    offer["index"] = 0;
    LOG_DEBUG("Selected local candidate =>\n%s", candidateFields(local).dump(2));
    json answer = sendOffer(s, offer);
    const json data = answer.is_object() ? answer.value("data", json()) : json();
    if (truthy(answer, "error")) {
        const json message = data.is_object() ? data.value("message", json()) : json();
        return unableToComplete(a, message.is_string() ? message.get<std::string>()
                                                       : "The Vorlan SASE cloud refused the negotiation without a reason!");
    }
    AnswerCheck check = checkAnswer(data);
    if (!check.answer)
        return unableToComplete(a, "Unusable negotiation answer from " + s.connectToStr + ": " + check.problem + "!");
    if (check.answer->index == -1) {
        LOG_WARNING("VPN Server has a public IP and no NAT, bypassing Vorlan SASE Client negotiations!");
        return Outcome::PublicAddress;
    }
    return punch(a, agent, local, *check.answer);
}

// One negotiation, up to the rewritten profile. The agent lives only in here:
// whatever way the attempt ends (an interrupt included) its sockets are freed
// before anything else happens.
Outcome negotiate(Attempt& a) {
    trelVPN& s = a.s;
    printRaw(std::string("\nInitiating") + (a.number == 1 ? " " : " another attempt at ") +
             "Vorlan SASE Client negotiations (this may take a few seconds) ...  ");
    s.spinner = std::make_unique<spinnerThread>();
    s.spinner->start();
    s.component = 1;
    unsigned stunPort = 0;
    std::string problem;
    const std::string stunAddress = stunServer(s, stunPort, problem);
    if (stunAddress.empty()) return unableToComplete(a, problem);
    // Only the default-route address: its server-reflexive candidate is the
    // one to offer, and no other interface is probed.
    auto agent = std::make_unique<IceAgent>(a.loop, stunAddress, stunPort,
                                            isIpLiteral(s.activeNetworkIP) ? s.activeNetworkIP : "");
    s.connection = agent->get();
    try {
        Outcome outcome = negotiateWith(a, agent);
        agent.reset();
        s.connection = nullptr;
        return outcome;
    } catch (...) {
        agent.reset();
        s.connection = nullptr;
        throw;
    }
}

// The tunnel on the punched (or, for a public device, unchanged) profile.
bool startTunnel(trelVPN& s) {
    stopSpinner(s);
    print("\bdone.");
    if (s.openvpn("connect", false)) {
        print("\nConnected to " + s.connectToStr + ".");
        return true;
    }
    s.openvpn("disconnect");
    print("\nUnable to make a Vorlan SASE Client connection to " + s.connectToStr + "!");
    return false;
}

}  // namespace

void trelVPN::tryTrelVPN() {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}});
    routeGLibLogging();
    IceLoop loop;
    for (int number = 1; number <= static_cast<int>(ICE_DELAY.size()); ++number) {
        Attempt attempt{*this, loop, number};
        if (negotiate(attempt) != Outcome::Failed && startTunnel(*this)) return;
    }
}
