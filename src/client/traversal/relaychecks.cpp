#include "client/traversal/relaychecks.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "client/traversal/forwarderio.h"
#include "client/traversal/ice.h"
#include "utils/failure.h"
#include "utils/interrupt.h"

namespace {

// Gathering at the relay: an allocation takes a round trip or two.
constexpr double GATHER_LIMIT = 15;
// The client's exchange with the gateway takes a few seconds; its own
// connect bounds it further.
constexpr double ANSWER_LIMIT = 60;
// The longest wait before the checks that the client may ask for.
constexpr double WAIT_LIMIT = 60;
// The checks through the relay, then the datagram exchange after them.
constexpr double CHECKS_LIMIT = 20;
constexpr double DATAGRAM_LIMIT = 15;
// As the punched negotiation waits after its exchange.
constexpr double AFTER_EXCHANGE_WAIT = 1;

// The first relayed IPv4 candidate the relay gave.
std::optional<IceCandidate> relayedCandidate(const std::vector<IceCandidate>& locals) {
    for (const auto& c : locals)
        if (c.type == "relay" && isIpLiteral(c.address) && c.address.find(':') == std::string::npos) return c;
    return std::nullopt;
}

class Checks {
public:
    Checks(int control, int forwarder, pid_t forwarderPid)
        : control_(control), forwarder_(forwarder), forwarderPid_(forwarderPid) {}

    int run(const json& setup) {
        const json& relay = setup["relay"];
        const json& stun = setup["stun"];
        auto agent = std::make_unique<IceAgent>(loop_, linkText(stun, "address"), linkPort(stun, "port"),
                                                linkText(setup, "localAddress"));
        agent->useRelay(linkText(relay, "address"), linkPort(relay, "port"), linkText(relay, "username"),
                        linkText(relay, "password"));
        forwarderNote("gathering at the relay " + linkText(relay, "address") + ":" +
                      std::to_string(linkPort(relay, "port")));
        const bool gathered = agent->gather(GATHER_LIMIT);
        const auto candidate = gathered ? relayedCandidate(agent->localCandidates()) : std::nullopt;
        if (!candidate) return forwarderFailure(control_, "the relay gave no relayed candidate");
        // The forwarder holds the allocation's socket from now on: however the
        // checks end, it can delete the allocation (freeing the agent does not).
        const int socket = agent->relaySocket();
        if (socket < 0)
            return forwarderFailure(control_, "the ICE agent does not tell which socket holds the allocation");
        sendLinkMessage(forwarder_, {{"allocated", true}}, socket);
        ::close(socket);
        sendLinkMessage(control_, {{"pid", forwarderPid_}, {"candidates", json::array({candidate->line})},
                                   {"username", agent->localUsername()}, {"password", agent->localPassword()}});
        const auto answer = awaitMessage(ANSWER_LIMIT);
        if (!answer) return 1;
        std::pair<std::string, int> reached;
        const std::string why = punchThrough(*agent, *answer, reached);
        if (!why.empty()) return forwarderFailure(control_, why);
        sendLinkMessage(forwarder_, {{"address", reached.first}, {"port", reached.second}});
        // Ended without freeing the agent: nothing it might do as it closes may
        // touch the allocation the forwarder now keeps.
        std::fflush(nullptr);
        _exit(0);
    }

private:
    // The next message while the agent keeps working; nullopt when the
    // client closed the socket or went silent.
    std::optional<json> awaitMessage(double seconds) {
        pollfd p{control_, POLLIN, 0};
        loop_.runUntil([&] { return ::poll(&p, 1, 0) > 0; }, seconds);
        if (!(p.revents & (POLLIN | POLLHUP))) return std::nullopt;
        return receiveLinkMessage(control_, 0.1);
    }

    // The checks with the device through the relay and one datagram each
    // way; "" when done, with where the checks reached the device.
    std::string punchThrough(IceAgent& agent, const json& message, std::pair<std::string, int>& reached) {
        const json answer = message.value("answer", json::object());
        std::vector<IceCandidate> remote;
        if (answer.contains("candidates") && answer["candidates"].is_array())
            for (const auto& line : answer["candidates"])
                if (line.is_string())
                    if (auto c = parseCandidateLine(line.get<std::string>())) remote.push_back(*c);
        if (remote.empty()) return "the answer holds no usable candidate";
        agent.setRemoteCredentials(linkText(answer, "username"), linkText(answer, "password"));
        const json wait = message.value("wait", json(0));
        loop_.wait(wait.is_number() ? std::min(std::max(wait.get<double>(), 0.0), WAIT_LIMIT) : 0);
        const std::string why = agent.connect(remote, CHECKS_LIMIT);
        if (!why.empty()) return why;
        std::string lost;
        if (!exchangeProbe(agent, DATAGRAM_LIMIT, lost)) return lost;
        loop_.wait(AFTER_EXCHANGE_WAIT);
        const auto selected = agent.selectedRemote();
        if (!selected) return "the checks selected no pair";
        reached = *selected;
        return "";
    }

    int control_, forwarder_;
    pid_t forwarderPid_;
    IceLoop loop_;
};

}  // namespace

int runRelayChecks(const json& setup, int control, int forwarder, pid_t forwarderPid) {
    try {
        return Checks(control, forwarder, forwarderPid).run(setup);
    } catch (const KeyboardInterrupt&) {
        forwarderNote("the checks were told to end");
        return 1;
    } catch (const std::exception& e) {
        return forwarderFailure(control, std::string("the checks failed: ") + e.what());
    }
}
