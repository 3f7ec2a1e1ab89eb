#include "client/traversal/forwarder.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "client/relay/datagramrules.h"
#include "client/relay/relaychannel.h"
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
constexpr double AFTER_EXCHANGE_WAIT = 1;
constexpr double WAIT_LIMIT = 60;
// The relay answers the take-over's requests within a round trip each.
constexpr int TAKEOVER_LIMIT_MS = 5000;
constexpr int RELEASE_LIMIT_MS = 1000;
// A checks process told to end frees its agent first.
constexpr double END_WAIT = 3;
// The longest a wait goes without looking at an interrupt.
constexpr int WAIT_SLICE_MS = 500;
constexpr double REFUSAL_NOTE_INTERVAL = 10;
constexpr size_t DATAGRAM_BUFFER = 65536;
// Each side gets at most this many datagrams in a row, so that neither starves the other.
constexpr int DATAGRAMS_PER_WAKE = 64;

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

// Tells the client why, and returns the process status.
int fail(int control, const std::string& why) {
    note(why);
    try {
        if (control >= 0) reply(control, {{"error", why}});
    } catch (const std::exception&) {
    }
    return 1;
}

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

// The checks, in a child process of the forwarder: the ICE agent gathers the
// relayed candidate (the child hands the forwarder the socket the allocation
// was made from), the client offers it, the checks and one datagram each way
// go through the relay. Then the child tells the forwarder where the checks
// reached the device and ends at once, without freeing the agent, so that
// the allocation stays. The forwarder itself never loads the ICE module's
// libraries.
class Checks {
public:
    Checks(int control, int forwarder, pid_t forwarderPid)
        : control_(control), forwarder_(forwarder), forwarderPid_(forwarderPid) {}

    int run(const json& setup) {
        const json& relay = setup["relay"];
        const json& stun = setup["stun"];
        auto agent = std::make_unique<IceAgent>(loop_, text(stun, "address"), port(stun, "port"),
                                                text(setup, "localAddress"));
        agent->useRelay(text(relay, "address"), port(relay, "port"), text(relay, "username"),
                        text(relay, "password"));
        note("gathering at the relay " + text(relay, "address") + ":" + std::to_string(port(relay, "port")));
        const bool gathered = agent->gather(GATHER_LIMIT);
        const auto candidate = gathered ? relayedCandidate(agent->localCandidates()) : std::nullopt;
        if (!candidate) return fail(control_, "the relay gave no relayed candidate");
        // The forwarder holds the allocation's socket from now on: however the
        // checks end, it can delete the allocation (freeing the agent does not).
        const int socket = agent->relaySocket();
        if (socket < 0) return fail(control_, "the ICE agent does not tell which socket holds the allocation");
        sendLinkMessage(forwarder_, {{"allocated", true}}, socket);
        ::close(socket);
        reply(control_, {{"pid", forwarderPid_}, {"candidates", json::array({candidate->line})},
                         {"username", agent->localUsername()}, {"password", agent->localPassword()}});
        const auto answer = awaitMessage(ANSWER_LIMIT);
        if (!answer) return 1;
        std::pair<std::string, int> reached;
        const std::string why = punchThrough(*agent, *answer, reached);
        if (!why.empty()) return fail(control_, why);
        sendLinkMessage(forwarder_, {{"address", reached.first}, {"port", reached.second}});
        // Freeing the agent would delete the allocation the forwarder now keeps.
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
        agent.setRemoteCredentials(text(answer, "username"), text(answer, "password"));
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

// Where the checks reached the device.
struct CheckedPath {
    std::string address;
    unsigned port = 0;
};

class Forwarder {
public:
    explicit Forwarder(int control) : control_(control) {}

    int run() {
        const auto setup = receiveLinkMessage(control_, SETUP_LIMIT);
        if (!setup) return 1;
        ports_ = openPorts();
        // Nothing after this needs root: the sockets are open.
        dropPrivileges();
        const json& relay = (*setup)["relay"];
        server_.sin_family = AF_INET;
        server_.sin_port = htons(static_cast<uint16_t>(port(relay, "port")));
        if (inet_pton(AF_INET, text(relay, "address").c_str(), &server_.sin_addr) != 1)
            return fail(control_, "the relay's address is not an IPv4 address");
        credentials_ = {text(relay, "username"), text(relay, "password")};
        const auto path = runChecks(*setup);
        if (!path) return 1;
        sockaddr_in device{};
        if (inet_pton(AF_INET, path->address.c_str(), &device.sin_addr) != 1 || path->port == 0) {
            releaseAllocation();
            return fail(control_, "the checks reached the device at an address that is not IPv4");
        }
        const TurnPeer peer{ntohl(device.sin_addr.s_addr), static_cast<uint16_t>(path->port)};
        RelayChannel channel(allocation_, server_, peer, credentials_, note, RelayChannel::Timing{});
        const std::string why = channel.takeOver(TAKEOVER_LIMIT_MS);
        if (!why.empty()) {
            channel.release(RELEASE_LIMIT_MS);
            return fail(control_, why);
        }
        const std::string remote = path->address + ":" + std::to_string(path->port);
        reply(control_, {{"listen", ports_.listen}, {"openvpnPort", ports_.openvpn}, {"remote", remote}});
        note("forwarding 127.0.0.1:" + std::to_string(ports_.listen) + " <-> " + remote +
             " for OpenVPN's port " + std::to_string(ports_.openvpn));
        try {
            forward(channel, allocation_);
        } catch (const KeyboardInterrupt&) {
            channel.release(RELEASE_LIMIT_MS);
            throw;
        }
        channel.release(RELEASE_LIMIT_MS);
        return 0;
    }

private:
    // Runs the checks in a child process and waits for where they reached
    // the device; nullopt when the child ended without (it told the client
    // why), the allocation then deleted.
    std::optional<CheckedPath> runChecks(const json& setup) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            throw Failure(std::string("Cannot make the checks' socket: ") + std::strerror(errno));
        const pid_t self = getpid();
        const pid_t child = fork();
        if (child < 0) throw Failure(std::string("Cannot start the checks: ") + std::strerror(errno));
        if (child == 0) {
            ::close(pair[0]);
            // A forwarder that is gone takes the checks with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
            if (getppid() != self) _exit(1);
            _exit(runChecksChild(setup, pair[1], self));
        }
        ::close(pair[1]);
        const int checks = pair[0];
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        std::optional<CheckedPath> path;
        int status = 0;
        try {
            path = awaitChecks(checks, process);
        } catch (...) {
            // Told to end during the checks.
            ::kill(child, SIGTERM);
            pollfd p{process, POLLIN, 0};
            if (process >= 0 && ::poll(&p, 1, static_cast<int>(END_WAIT * 1000)) <= 0) ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ::close(checks);
            if (process >= 0) ::close(process);
            releaseAllocation();
            throw;
        }
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(checks);
        if (process >= 0) ::close(process);
        if (path && allocation_ >= 0) return path;
        releaseAllocation();
        // A child that said nothing (a crash) leaves the client waiting: say it here.
        if (WIFSIGNALED(status)) fail(control_, "the checks ended by signal " + std::to_string(WTERMSIG(status)));
        return std::nullopt;
    }

    int runChecksChild(const json& setup, int forwarder, pid_t self) {
        try {
            return Checks(control_, forwarder, self).run(setup);
        } catch (const KeyboardInterrupt&) {
            note("the checks were told to end");
            return 1;
        } catch (const std::exception& e) {
            return fail(control_, std::string("the checks failed: ") + e.what());
        }
    }

    // The child's messages until it says where the checks reached the
    // device, or ends: the allocation's socket comes first (allocation_).
    std::optional<CheckedPath> awaitChecks(int checks, int process) {
        for (;;) {
            pollfd p[2] = {{checks, POLLIN, 0}, {process, POLLIN, 0}};
            ::poll(p, process >= 0 ? 2 : 1, WAIT_SLICE_MS);
            checkInterrupt();
            if (p[0].revents & POLLIN) {
                int socket = -1;
                const auto message = receiveLinkMessage(checks, 0.1, &socket);
                if (!message) return std::nullopt;
                if (socket >= 0 && allocation_ < 0) allocation_ = socket;
                else if (socket >= 0) ::close(socket);
                if (message->contains("address")) return CheckedPath{text(*message, "address"), port(*message, "port")};
                continue;
            }
            if ((p[0].revents & POLLHUP) || (process >= 0 && (p[1].revents & POLLIN))) return std::nullopt;
        }
    }

    // Deletes the allocation the checks made, through its socket, when they
    // did not end in a tunnel: the relay would otherwise hold it for its
    // whole lifetime.
    void releaseAllocation() {
        if (allocation_ < 0) return;
        RelayChannel(allocation_, server_, TurnPeer{}, credentials_, note, RelayChannel::Timing{})
            .release(RELEASE_LIMIT_MS);
        ::close(allocation_);
        allocation_ = -1;
    }

    // Carries datagrams between OpenVPN and the relay: before the hand-over
    // until the client hands the daemon over (or closes), then as long as the
    // daemon lives.
    void forward(RelayChannel& channel, int relaySocket) {
        sockaddr_in openvpn{};
        openvpn.sin_family = AF_INET;
        openvpn.sin_port = htons(static_cast<uint16_t>(ports_.openvpn));
        openvpn.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int daemon = -1;
        const auto handoverBy = std::chrono::steady_clock::now() + std::chrono::duration<double>(HANDOVER_LIMIT);
        std::vector<uint8_t> buffer(DATAGRAM_BUFFER);
        auto lastNote = std::chrono::steady_clock::time_point{};
        unsigned long long refusedNoted = 0;
        for (;;) {
            pollfd p[3] = {{ports_.localFd, POLLIN, 0}, {relaySocket, POLLIN, 0}, {daemon >= 0 ? daemon : control_, POLLIN, 0}};
            ::poll(p, 3, std::min(channel.timeoutMs(), WAIT_SLICE_MS));
            checkInterrupt();
            if (p[0].revents & POLLIN) fromOpenVpnSide(channel, buffer);
            if (p[1].revents & POLLIN) fromRelaySide(channel, relaySocket, openvpn, buffer);
            channel.onTimer();
            if (daemon >= 0 && (p[2].revents & POLLIN)) break;
            if (daemon < 0 && (p[2].revents & (POLLIN | POLLHUP))) {
                const auto message = receiveLinkMessage(control_, 0.1, &daemon);
                if (!message || daemon < 0) {
                    note("no tunnel was handed over: ending");
                    return;
                }
                ::close(control_);
                control_ = -1;
            }
            if (daemon < 0 && std::chrono::steady_clock::now() > handoverBy) {
                note("no tunnel was handed over: ending");
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (refused_ != refusedNoted && now - lastNote >= std::chrono::duration<double>(REFUSAL_NOTE_INTERVAL)) {
                note("refused " + std::to_string(refused_ - refusedNoted) +
                     " datagrams that did not come from OpenVPN's port " + std::to_string(ports_.openvpn));
                refusedNoted = refused_;
                lastNote = now;
            }
        }
        ::close(daemon);
        note("forwarded " + std::to_string(toDevice_) + " datagrams to the device and " + std::to_string(fromDevice_) +
             " back; refused " + std::to_string(refused_) + " from local ports and " +
             std::to_string(channel.refused()) + " at the relay's socket");
        note("the tunnel's daemon ended: ending");
    }

    void fromOpenVpnSide(RelayChannel& channel, std::vector<uint8_t>& buffer) {
        for (int n = 0; n < DATAGRAMS_PER_WAKE; ++n) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(ports_.localFd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) {
                if (errno == ECONNREFUSED) continue;
                return;
            }
            if (!fromOpenVpn(reinterpret_cast<const sockaddr*>(&from), length, ports_.openvpn)) {
                ++refused_;
                continue;
            }
            channel.toDevice(buffer.data(), static_cast<size_t>(got));
            ++toDevice_;
        }
    }

    void fromRelaySide(RelayChannel& channel, int relaySocket, const sockaddr_in& openvpn, std::vector<uint8_t>& buffer) {
        for (int n = 0; n < DATAGRAMS_PER_WAKE; ++n) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(relaySocket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) {
                if (errno == ECONNREFUSED) continue;
                return;
            }
            const uint8_t* data = buffer.data();
            size_t size = static_cast<size_t>(got);
            if (!channel.fromRelay(from, data, size)) continue;
            // A full socket buffer drops it, as the network would.
            if (::sendto(ports_.localFd, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&openvpn),
                         sizeof openvpn) >= 0)
                ++fromDevice_;
        }
    }

    int control_;
    Ports ports_;
    sockaddr_in server_{};
    RelayCredentials credentials_;
    int allocation_ = -1;  // the socket the relay's allocation was made from
    unsigned long long toDevice_ = 0, fromDevice_ = 0, refused_ = 0;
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
