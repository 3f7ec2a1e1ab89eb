#include "client/traversal/forwarder.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include "client/relay/datagramrules.h"
#include "client/relay/forwarderlink.h"
#include "client/relay/relaychannel.h"
#include "client/traversal/forwarderio.h"
#include "client/traversal/relaychecks.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/modules.h"

namespace {

// The account the forwarder runs as once its sockets are open: it needs no
// right of root's to forward.
constexpr const char* UNPRIVILEGED_USER = "nobody";
constexpr double SETUP_LIMIT = 10;
// After the tunnel start the client hands the daemon over (or closes).
constexpr double HANDOVER_LIMIT = 60;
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
        // The modules the forwarder and its checks load later, opened while
        // root's checks of the files still apply.
        openModuleFile(CRYPTO_MODULE);
        openModuleFile(ICE_MODULE);
        // Nothing after this needs root: the sockets and the modules are open.
        dropPrivileges();
        const json& relay = (*setup)["relay"];
        server_.sin_family = AF_INET;
        server_.sin_port = htons(static_cast<uint16_t>(linkPort(relay, "port")));
        if (inet_pton(AF_INET, linkText(relay, "address").c_str(), &server_.sin_addr) != 1)
            return forwarderFailure(control_, "the relay's address is not an IPv4 address");
        credentials_ = {linkText(relay, "username"), linkText(relay, "password")};
        const auto path = runChecks(*setup);
        if (!path) return 1;
        sockaddr_in device{};
        if (inet_pton(AF_INET, path->address.c_str(), &device.sin_addr) != 1 || path->port == 0) {
            releaseAllocation();
            return forwarderFailure(control_, "the checks reached the device at an address that is not IPv4");
        }
        const TurnPeer peer{ntohl(device.sin_addr.s_addr), static_cast<uint16_t>(path->port)};
        RelayChannel channel(allocation_, server_, peer, credentials_, forwarderNote, RelayChannel::Timing{});
        int status = 1;
        try {
            status = carry(channel, *path);
        } catch (...) {
            // However the tunnel ends, the relay is not left holding its allocation.
            channel.release(RELEASE_LIMIT_MS);
            throw;
        }
        channel.release(RELEASE_LIMIT_MS);
        return status;
    }

private:
    // Takes the allocation over, tells the client where OpenVPN is to send,
    // and forwards until the tunnel ends. Returns the process status.
    int carry(RelayChannel& channel, const CheckedPath& path) {
        const std::string why = channel.takeOver(TAKEOVER_LIMIT_MS);
        if (!why.empty()) return forwarderFailure(control_, why);
        const std::string remote = path.address + ":" + std::to_string(path.port);
        sendLinkMessage(control_, {{"listen", ports_.listen}, {"openvpnPort", ports_.openvpn}, {"remote", remote}});
        forwarderNote("forwarding 127.0.0.1:" + std::to_string(ports_.listen) + " <-> " + remote +
                      " for OpenVPN's port " + std::to_string(ports_.openvpn));
        forward(channel, allocation_);
        return 0;
    }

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
            _exit(runRelayChecks(setup, control_, pair[1], self));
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
        if (WIFSIGNALED(status))
            forwarderFailure(control_, "the checks ended by signal " + std::to_string(WTERMSIG(status)));
        return std::nullopt;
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
                if (message->contains("address"))
                    return CheckedPath{linkText(*message, "address"), linkPort(*message, "port")};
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
        RelayChannel(allocation_, server_, TurnPeer{}, credentials_, forwarderNote, RelayChannel::Timing{})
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
            pollfd p[3] = {{ports_.localFd, POLLIN, 0},
                           {relaySocket, POLLIN, 0},
                           {daemon >= 0 ? daemon : control_, POLLIN, 0}};
            ::poll(p, 3, std::min(channel.timeoutMs(), WAIT_SLICE_MS));
            checkInterrupt();
            if (p[0].revents & POLLIN) fromOpenVpnSide(channel, buffer);
            if (p[1].revents & POLLIN) fromRelaySide(channel, relaySocket, openvpn, buffer);
            channel.onTimer();
            if (daemon >= 0 && (p[2].revents & POLLIN)) break;
            if (daemon < 0 && (p[2].revents & (POLLIN | POLLHUP))) {
                const auto message = receiveLinkMessage(control_, 0.1, &daemon);
                if (!message || daemon < 0) {
                    forwarderNote("no tunnel was handed over: ending");
                    return;
                }
                ::close(control_);
                control_ = -1;
            }
            if (daemon < 0 && std::chrono::steady_clock::now() > handoverBy) {
                forwarderNote("no tunnel was handed over: ending");
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (refused_ != refusedNoted && now - lastNote >= std::chrono::duration<double>(REFUSAL_NOTE_INTERVAL)) {
                forwarderNote("refused " + std::to_string(refused_ - refusedNoted) +
                              " datagrams that did not come from OpenVPN's port " + std::to_string(ports_.openvpn));
                refusedNoted = refused_;
                lastNote = now;
            }
        }
        ::close(daemon);
        forwarderNote("forwarded " + std::to_string(toDevice_) + " datagrams to the device and " +
                      std::to_string(fromDevice_) + " back; refused " + std::to_string(refused_) +
                      " from local ports and " + std::to_string(channel.refused()) + " at the relay's socket");
        forwarderNote("the tunnel's daemon ended: ending");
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

    void fromRelaySide(RelayChannel& channel, int relaySocket, const sockaddr_in& openvpn,
                       std::vector<uint8_t>& buffer) {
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
        forwarderNote("told to end");
        return 0;
    } catch (const std::exception& e) {
        forwarderNote(std::string("failed: ") + e.what());
        try {
            sendLinkMessage(control, {{"error", e.what()}});
        } catch (const std::exception&) {
        }
        return 1;
    }
}
