/*
 * Starts a detached helper process and exchanges JSON with it over a SOCK_SEQPACKET pair, which
 * keeps message borders, so no framing is needed. The constructor forks twice, execs the program
 * and sends the setup. next() reads the replies and takes a process handle from a reply that
 * carries a pid; without that handle end() can only close the socket. handOver() passes on the
 * daemon's descriptor, after which the destructor leaves the process running.
 */
#include "client/relay/forwarderlink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "client/store/paths.h"
#include "utils/failure.h"
#include "utils/clock.h"
#include "utils/interrupt.h"
#include "utils/jsontext.h"
#include "utils/log.h"
#include "utils/modules.h"
#include "utils/rootonly.h"
#include "utils/safefile.h"

namespace {

// The size of the receive buffer. A longer message is cut by the kernel, and the cut text then
// fails to parse.
constexpr size_t MESSAGE_LIMIT = 64 * 1024;
// A forwarder told to end ends its checks (whose agent frees the allocation) or deletes its allocation first.
constexpr double END_WAIT = 3;
// The forwarder's descriptors: the control socket and its log.
constexpr int CONTROL_FD = 3;
constexpr int LOG_FD = 4;
// Must stay the highest of the fixed numbers: the child closes every descriptor above it before
// the exec.
constexpr int PROGRAM_FD = 5;

// Polls in slices of at most 100 ms, so that an interrupt is noticed soon even during a long wait.
// A hang-up also counts as readable; the recvmsg that follows then reports the end.
bool waitReadable(int fd, double seconds) {
    const long long deadline = steadyMs() + static_cast<long long>(seconds * 1000);
    for (long long now = steadyMs(); now < deadline; now = steadyMs()) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(deadline - now, 100)));
        checkInterrupt();
        if (ready > 0) return true;
    }
    return false;
}

}  // namespace

void sendLinkMessage(int fd, const json& message, int passFd) {
    const std::string text = message.dump();
    iovec io{const_cast<char*>(text.data()), text.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    // MSG_NOSIGNAL turns a peer that is gone into an EPIPE error, and so into a Failure, where
    // SIGPIPE would end the client.
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        throw Failure(std::string("Cannot talk to the relay forwarder: ") + std::strerror(errno));
}

std::optional<json> receiveLinkMessage(int fd, double seconds, int* gotFd) {
    if (gotFd) *gotFd = -1;
    if (!waitReadable(fd, seconds)) return std::nullopt;
    std::string buffer(MESSAGE_LIMIT, '\0');
    iovec io{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    // Zero means that the other side closed its end; an error is reported to the caller the same
    // way.
    if (got <= 0) return std::nullopt;
    // A passed descriptor is already open in this process when recvmsg returns, so one that the
    // caller does not take has to be closed here.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
        if (gotFd && *gotFd < 0) *gotFd = passed;
        else ::close(passed);
    }
    buffer.resize(static_cast<size_t>(got));
    ParsedJSON parsed = parseJSONText(buffer);
    if (!parsed.value || !parsed.value->is_object()) return json{{"error", "an unreadable message"}};
    return std::move(*parsed.value);
}

std::string forwarderProgram() { return helperDirectory() + "/vorlan-sase-relay"; }

RelayForwarder::RelayForwarder(const json& setup) {
    std::string why;
    const std::string path = forwarderProgram();
    // Started as root: only a program that root alone can change.
    const int program = openRootOnlyFile(path, why);
    if (program < 0) throw Failure("Cannot start the relay forwarder " + path + ": " + why);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(program);
        throw Failure(std::string("Cannot make the relay forwarder's socket: ") + std::strerror(errno));
    }
    // Opened before the fork, since the child may not do this work. If it fails, the F_DUPFD on it
    // fails too and the grandchild exits with 127, which this side sees only as a closed socket.
    const int log = safeOpenFile(RELAY_LOG, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // In the child only async-signal-safe calls: the spinner's thread may hold
    // any lock. A second fork detaches the forwarder, so that no run has to reap it.
    const pid_t child = fork();
    if (child == 0) {
        // The program starts with an empty environment, so nothing from the caller's reaches it.
        char* const env[] = {nullptr};
        char name[] = "vorlan-sase-relay";
        char* const argv[] = {name, nullptr};
        if (setsid() < 0) _exit(127);
        const pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
        // Out of the way first, so that no dup2 below overwrites another's source.
        const int control = fcntl(pair[1], F_DUPFD, 100), logOut = fcntl(log, F_DUPFD, 100),
                  exe = fcntl(program, F_DUPFD, 100), null = open("/dev/null", O_RDWR);
        if (control < 0 || logOut < 0 || exe < 0 || null < 0) _exit(127);
        // The copies dup2 makes are not closed on exec, unlike the socket and log they come from,
        // so the program finds them at the fixed numbers.
        if (dup2(null, 0) < 0 || dup2(logOut, 1) < 0 || dup2(logOut, 2) < 0 || dup2(control, CONTROL_FD) < 0 ||
            dup2(logOut, LOG_FD) < 0 || dup2(exe, PROGRAM_FD) < 0)
            _exit(127);
        // The program file goes with the exec; an ELF program runs from a descriptor closed on exec.
        fcntl(PROGRAM_FD, F_SETFD, FD_CLOEXEC);
        // Closes the copies made at 100 and above, the spare /dev/null and whatever else the
        // client had open.
        close_range(PROGRAM_FD + 1, ~0U, 0);
        fexecve(PROGRAM_FD, argv, env);
        _exit(127);
    }
    ::close(pair[1]);
    ::close(program);
    ::close(log);
    fd_ = pair[0];
    if (child < 0) {
        ::close(fd_);
        throw Failure(std::string("Cannot start the relay forwarder: ") + std::strerror(errno));
    }
    int status = 0;
    // Reaps only the first child, which exits right after its own fork. The status is not looked
    // at: a grandchild that could not exec shows itself by its closed socket.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The message waits in the socket's buffer, so the program need not be running yet.
    sendLinkMessage(fd_, setup);
}

RelayForwarder::~RelayForwarder() {
    if (!handedOver_) end();
    if (fd_ >= 0) ::close(fd_);
}

json RelayForwarder::next(double seconds) {
    const auto message = receiveLinkMessage(fd_, seconds);
    if (!message) return {{"error", "the relay forwarder ended or did not answer in time"}};
    // The handle is taken once; while that process lives, the pid in later messages is ignored.
    if (!process_.alive() && message->contains("pid") && (*message)["pid"].is_number_integer())
        process_ = HeldProcess((*message)["pid"].get<pid_t>());
    return *message;
}

void RelayForwarder::send(const json& message) { sendLinkMessage(fd_, message); }

void RelayForwarder::handOver(const HeldProcess& daemon) {
    // Sent before the flag is set: if this throws, the destructor still ends the forwarder.
    sendLinkMessage(fd_, {{"daemon", daemon.pid()}}, daemon.fd());
    handedOver_ = true;
    ::close(fd_);
    fd_ = -1;
}

// Closing the socket is the first sign to end, and the only one when no pid was ever received. A
// process that is known also gets SIGTERM, and SIGKILL if it still lives after END_WAIT; its
// descriptor turns readable when it exits, so the poll returns early.
void RelayForwarder::end() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!process_.alive()) return;
    process_.signal(SIGTERM);
    pollfd p{process_.fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(END_WAIT * 1000));
    if (process_.alive()) {
        LOG_WARNING("The relay forwarder did not end within %d s; killing it", static_cast<int>(END_WAIT));
        process_.signal(SIGKILL);
    }
}
