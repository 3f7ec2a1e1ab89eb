#include "client/traversal/forwarder.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "client/relay/datagramrules.h"
#include "client/relay/forwarderlink.h"
#include "client/traversal/ice.h"
#include "utils/failure.h"
#include "utils/interrupt.h"

namespace {

// The account the forwarder runs as once its sockets are open: it needs no
// right of root's to forward.
constexpr const char* UNPRIVILEGED_USER = "nobody";
constexpr double SETUP_LIMIT = 10;
// The client's exchange with the gateway takes a few seconds; its own
// connect bounds it further.
constexpr double ANSWER_LIMIT = 60;
// After the tunnel start the client hands the daemon over (or closes).
constexpr double HANDOVER_LIMIT = 60;
constexpr double GATHER_LIMIT = 15;
constexpr double CHECKS_LIMIT = 20;
constexpr double DATAGRAM_LIMIT = 15;
constexpr double PROBE_INTERVAL = 1;
constexpr double AFTER_EXCHANGE_WAIT = 1;
constexpr double WAIT_LIMIT = 60;
// How often the forwarding loop looks at the daemon; its counts are logged
// at most this often.
constexpr double WATCH_SLICE = 0.5;
constexpr double REFUSAL_NOTE_INTERVAL = 10;
const std::string PROBE = "Hello!";

// One line of the forwarder's log (standard error is its log file): never
// a credential.
void note(const std::string& text) {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::fprintf(stderr, "%s vorlan-sase-relay[%d]: %s\n", stamp, static_cast<int>(getpid()), text.c_str());
    std::fflush(stderr);
}

struct Ports {
    int localFd = -1;       // the forwarder's socket on 127.0.0.1
    unsigned listen = 0;    // its port: OpenVPN's remote
    unsigned openvpn = 0;   // OpenVPN's own local port (its lport)
};

unsigned boundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

int udpSocket(uint32_t address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw Failure(std::string("Cannot open a UDP socket: ") + std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        throw Failure(std::string("Cannot bind a UDP socket: ") + std::strerror(errno));
    }
    return fd;
}

// The forwarder's own socket, and a free port for OpenVPN to bind: the
// kernel picks it, and it is let go only for OpenVPN to take.
Ports openPorts() {
    Ports p;
    p.localFd = udpSocket(INADDR_LOOPBACK);
    p.listen = boundPort(p.localFd);
    const int reserve = udpSocket(INADDR_ANY);
    p.openvpn = boundPort(reserve);
    ::close(reserve);
    return p;
}

void dropPrivileges() {
    const passwd* pw = getpwnam(UNPRIVILEGED_USER);
    if (!pw) throw Failure(std::string("No account ") + UNPRIVILEGED_USER + " to run as");
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        throw Failure(std::string("Cannot give up root: ") + std::strerror(errno));
    // Nothing it runs may gain rights again, and no process of the same
    // account may read its memory (the relay password) or trace it.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void reply(int control, const json& message) { sendLinkMessage(control, message); }

std::string text(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

unsigned port(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return 0;
    const long long p = it->get<long long>();
    return p >= 1 && p <= 65535 ? static_cast<unsigned>(p) : 0;
}

// The first relayed IPv4 candidate the relay gave.
std::optional<IceCandidate> relayedCandidate(const std::vector<IceCandidate>& locals) {
    for (const auto& c : locals)
        if (c.type == "relay" && isIpLiteral(c.address) && c.address.find(':') == std::string::npos) return c;
    return std::nullopt;
}

class Forwarder {
public:
    explicit Forwarder(int control) : control_(control) {}

    int run() {
        const auto setup = receiveLinkMessage(control_, SETUP_LIMIT);
        if (!setup) return 1;
        ports_ = openPorts();
        const json& relay = (*setup)["relay"];
        const json& stun = (*setup)["stun"];
        auto agent = std::make_unique<IceAgent>(loop_, text(stun, "address"), port(stun, "port"),
                                                text(*setup, "localAddress"));
        agent->useRelay(text(relay, "address"), port(relay, "port"), text(relay, "username"),
                        text(relay, "password"));
        note("gathering at the relay " + text(relay, "address") + ":" + std::to_string(port(relay, "port")));
        const bool gathered = agent->gather(GATHER_LIMIT);
        // The sockets are open: root is no longer needed.
        dropPrivileges();
        const auto candidate = gathered ? relayedCandidate(agent->localCandidates()) : std::nullopt;
        if (!candidate) return fail("the relay gave no relayed candidate");
        reply(control_, {{"pid", getpid()}, {"candidates", json::array({candidate->line})},
                         {"username", agent->localUsername()}, {"password", agent->localPassword()}});
        const auto answer = awaitMessage(ANSWER_LIMIT);
        if (!answer) return 1;
        const std::string why = punchThrough(*agent, *answer);
        if (!why.empty()) return fail(why);
        agent->forward(ports_.localFd, ports_.openvpn, acceptFromOpenVpn);
        reply(control_, {{"listen", ports_.listen}, {"openvpnPort", ports_.openvpn}, {"remote", remote_}});
        note("forwarding 127.0.0.1:" + std::to_string(ports_.listen) + " <-> " + remote_ +
             " for OpenVPN's port " + std::to_string(ports_.openvpn));
        int daemon = -1;
        if (!awaitMessage(HANDOVER_LIMIT, &daemon) || daemon < 0) {
            note("no tunnel was handed over: ending");
            return 0;
        }
        ::close(control_);
        forwardUntilEnded(*agent, daemon);
        ::close(daemon);
        agent.reset();
        note("the tunnel's daemon ended: ending");
        return 0;
    }

private:
    int fail(const std::string& why) {
        note(why);
        try {
            reply(control_, {{"error", why}});
        } catch (const std::exception&) {
        }
        return 1;
    }

    // The next message while the agent keeps working; nullopt when the
    // client closed the socket or went silent.
    std::optional<json> awaitMessage(double seconds, int* gotFd = nullptr) {
        pollfd p{control_, POLLIN, 0};
        loop_.runUntil([&] { return ::poll(&p, 1, 0) > 0; }, seconds);
        if (!(p.revents & (POLLIN | POLLHUP))) return std::nullopt;
        return receiveLinkMessage(control_, 0.1, gotFd);
    }

    // The checks with the device through the relay and one datagram each
    // way; "" when done, with remote_ where the checks reached the device.
    std::string punchThrough(IceAgent& agent, const json& message) {
        const json answer = message.value("answer", json::object());
        std::vector<IceCandidate> remote;
        if (answer.contains("candidates") && answer["candidates"].is_array())
            for (const auto& line : answer["candidates"])
                if (line.is_string())
                    if (auto c = parseCandidateLine(line.get<std::string>())) remote.push_back(*c);
        if (remote.empty()) return "the answer holds no usable candidate";
        agent.setRemoteCredentials(text(answer, "username"), text(answer, "password"));
        const json wait = message.value("wait", json(0));
        loop_.wait(wait.is_number() ? std::min(std::max(wait.get<double>(), 0.0), WAIT_LIMIT) : 0);
        const std::string why = agent.connect(remote, CHECKS_LIMIT);
        if (!why.empty()) return why;
        if (!exchangeProbe(agent, PROBE, PROBE_INTERVAL, DATAGRAM_LIMIT))
            return "No datagram came back from the device within " + std::to_string(int(DATAGRAM_LIMIT)) + " s";
        loop_.wait(AFTER_EXCHANGE_WAIT);
        const auto reached = agent.selectedRemote();
        if (!reached) return "the checks selected no pair";
        remote_ = reached->first + ":" + std::to_string(reached->second);
        return "";
    }

    void forwardUntilEnded(IceAgent& agent, int daemon) {
        pollfd p{daemon, POLLIN, 0};
        unsigned long long refusedNoted = 0;
        // The first refusal is noted at once, later ones at most every REFUSAL_NOTE_INTERVAL.
        auto lastNote = std::chrono::steady_clock::time_point{};
        while (!(::poll(&p, 1, 0) > 0)) {
            loop_.runUntil([&] { return ::poll(&p, 1, 0) > 0; }, WATCH_SLICE);
            const auto counts = agent.forwardCounts();
            const auto now = std::chrono::steady_clock::now();
            if (counts.refused != refusedNoted &&
                now - lastNote >= std::chrono::duration<double>(REFUSAL_NOTE_INTERVAL)) {
                note("refused " + std::to_string(counts.refused - refusedNoted) +
                     " datagrams that did not come from OpenVPN's port " + std::to_string(ports_.openvpn));
                refusedNoted = counts.refused;
                lastNote = now;
            }
        }
        const auto counts = agent.forwardCounts();
        note("forwarded " + std::to_string(counts.toDevice) + " datagrams to the device and " +
             std::to_string(counts.fromDevice) + " back; refused " + std::to_string(counts.refused));
    }

    int control_;
    IceLoop loop_;
    Ports ports_;
    std::string remote_;
};

}  // namespace

int runRelayForwarder(int control) {
    prctl(PR_SET_NAME, "vorlan-relay", 0, 0, 0);
    installInterruptHandler();
    interruptOnTerminate();
    try {
        return Forwarder(control).run();
    } catch (const KeyboardInterrupt&) {
        note("told to end");
        return 0;
    } catch (const std::exception& e) {
        note(std::string("failed: ") + e.what());
        try {
            sendLinkMessage(control, {{"error", e.what()}});
        } catch (const std::exception&) {
        }
        return 1;
    }
}
