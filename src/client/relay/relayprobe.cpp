/*
 * Tests a relay by taking an allocation there over UDP and giving it back. probeRelay resolves the
 * name, then loops: it sends an Allocate through Exchange, and nextTurnStep decides from the
 * answer whether to send again, with credentials or a fresh nonce, or to stop. A single deadline,
 * fixed before the name is resolved, bounds the waits of that loop. The outcome goes into a
 * RelayProbe, from which relayFailureLine makes the line for the user.
 */
#include "client/relay/relayprobe.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/relay/turnmessage.h"
#include "utils/failure.h"
#include "utils/clock.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/resolve.h"

namespace {

// Retransmissions of one request after 0, 0.5, 1.5 and 3.5 s, as a STUN
// client with a 500 ms first timeout sends them; the limit ends the wait.
constexpr int RETRANSMIT_MS[] = {0, 500, 1500, 3500};
// The deletion is a courtesy (an allocation the relay never hears of again
// expires by itself); it gets this long at most.
constexpr int DELETE_LIMIT_MS = 500;

// One UDP socket serves the whole probe. The relay knows an allocation by the client's address and
// port, so the Refresh that deletes it has to leave from the same socket as the Allocate.
class Exchange {
public:
    Exchange(const sockaddr_in& server) : to_(server), fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw Failure(std::string("Cannot open a UDP socket: ") + std::strerror(errno));
    }
    ~Exchange() { ::close(fd_); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends request (retransmitted) until the server answers transaction id
    // of method or the deadline passes; false with why when none came.
    bool ask(const std::vector<uint8_t>& request, const TurnTransaction& id, uint16_t method, long long deadline,
             TurnAnswer& answer, std::string& why) {
        const long long start = steadyMs();
        size_t sent = 0;
        why = "no answer";
        for (long long now = start; now < deadline; now = steadyMs()) {
            // At most one copy goes out per pass: the first at 0 ms, the second on the first pass
            // at or after 500 ms. After the fourth, sent is 4 and the bounds test, which must come
            // first, ends the sending while the waiting goes on.
            if (sent < std::size(RETRANSMIT_MS) && now - start >= RETRANSMIT_MS[sent]) {
                ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
                ++sent;
            }
            pollfd p{fd_, POLLIN, 0};
            // Waits of at most 50 ms keep the retransmissions near their times and let
            // checkInterrupt run often; with 30 ms left, poll gets 30.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(std::max(deadline - now, 1LL), 50)));
            checkInterrupt();
            // An unusable datagram does not end the wait, since the right answer may still follow;
            // its reason stays in why in case none does.
            if (ready > 0 && receive(id, method, answer, why)) return true;
        }
        return false;
    }

private:
    bool receive(const TurnTransaction& id, uint16_t method, TurnAnswer& answer, std::string& why) {
        uint8_t buffer[1500];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == ECONNREFUSED) why = "its port refused the request";
            return false;
        }
        // Only the relay itself answers.
        if (from.sin_addr.s_addr != to_.sin_addr.s_addr || from.sin_port != to_.sin_port) return false;
        std::string problem;
        if (parseTurnAnswer(buffer, static_cast<size_t>(got), id, method, answer, problem)) return true;
        why = "an unusable answer (" + problem + ")";
        return false;
    }

    sockaddr_in to_;
    int fd_;
};

// %g drops trailing zeros: 5000 gives "5 s" and 1500 gives "1.5 s".
std::string limitText(int limitMs) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", limitMs / 1000.0);
    return text;
}

RelayProbe refused(RelayProbe::Result result, const std::string& reason, const std::string& address = "") {
    RelayProbe probe;
    probe.result = result;
    probe.reason = reason;
    probe.address = address;
    return probe;
}

}  // namespace

RelayProbe probeRelay(const std::string& host, unsigned port, const RelayCredentials& credentials, int limitMs) {
    LOG_DEBUG("Function entry: relay=%s:%u, limit=%d ms", host, port, limitMs);
    // Resolving the name uses up the same limit: of 3000 ms, a lookup of 800 ms leaves 2200 ms for
    // the exchanges.
    const long long start = steadyMs(), deadline = start + limitMs;
    std::string problem;
    const std::string address = firstIPv4Within(host, limitMs, problem);
    if (address.empty()) return refused(RelayProbe::Result::Unreachable, "its name does not resolve: " + problem);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &server.sin_addr);
    Exchange exchange(server);
    TurnAuth auth;
    bool authenticated = false, renewed = false;
    // Sends three different Allocates at most: one without credentials, one with them and one with
    // a renewed nonce. Both flags only go from false to true, and nextTurnStep asks for each
    // repetition only while its flag is false.
    for (;;) {
        // A new id per pass keeps a late answer to an earlier Allocate from being taken for this
        // one; the copies sent within a pass share it.
        const TurnTransaction id = newTurnTransaction();
        TurnAnswer answer;
        std::string why;
        if (!exchange.ask(turnAllocateRequest(id, authenticated ? &auth : nullptr), id, TURN_ALLOCATE, deadline,
                          answer, why))
            return refused(RelayProbe::Result::Unreachable, why + " within " + limitText(limitMs), address);
        switch (nextTurnStep(answer, authenticated, renewed)) {
            case TurnStep::Authenticate:
                auth = {credentials.username, answer.realm, answer.nonce,
                        turnKey(credentials.username, answer.realm, credentials.password)};
                authenticated = true;
                continue;
            case TurnStep::RenewNonce:
                // The key is not made from the nonce, so it stays valid.
                auth.nonce = answer.nonce;
                renewed = true;
                continue;
            case TurnStep::CredentialsRefused:
                return refused(RelayProbe::Result::CredentialsRefused, turnRefusalText(answer), address);
            case TurnStep::AllocationRefused:
                return refused(RelayProbe::Result::AllocationRefused, turnRefusalText(answer), address);
            case TurnStep::Allocated:
                break;
        }
        RelayProbe probe;
        probe.result = RelayProbe::Result::Allocated;
        probe.address = address;
        probe.relayed = answer.relayedAddress + ":" + std::to_string(answer.relayedPort);
        // Taken before the deletion, whose wait does not count.
        probe.seconds = (steadyMs() - start) / 1000.0;
        // Deleted at once: the test must leave nothing held at the relay.
        const TurnTransaction del = newTurnTransaction();
        TurnAnswer deleted;
        // ask reaches the 500 ms limit before its second copy is due, so one Refresh goes out, or
        // none when the deadline has already passed. The result stays Allocated either way.
        if (!exchange.ask(turnRefreshRequest(del, &auth, 0), del, TURN_REFRESH,
                          std::min(deadline, steadyMs() + DELETE_LIMIT_MS), deleted, why))
            LOG_DEBUG("the relay did not confirm the deletion of the test allocation: %s", why);
        LOG_DEBUG("the relay allocated %s in %s s", probe.relayed, millisText(probe.seconds));
        return probe;
    }
}

std::string millisText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

std::string relayFailureLine(const std::string& relay, const RelayProbe& probe) {
    switch (probe.result) {
        case RelayProbe::Result::CredentialsRefused:
            return "The relay " + relay + " refused the credentials of the installation settings (" + probe.reason +
                   ")!";
        case RelayProbe::Result::AllocationRefused:
            return "The relay " + relay + " refused an allocation (" + probe.reason + ")!";
        case RelayProbe::Result::Unreachable:
            return "The relay " + relay + " cannot be reached (" + probe.reason + ")!";
        // An allocation is no failure and gets the empty text below.
        case RelayProbe::Result::Allocated:
            break;
    }
    return "";
}
