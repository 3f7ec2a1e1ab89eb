/*
 * Asks STUN servers over UDP which address and port they see for this machine. A StunProbe owns
 * one socket from construction to destruction, and its bind, which is a STUN binding and not the
 * socket call, can be repeated from the same local port. Each call draws a new transaction id,
 * sends the request on a retransmission schedule and waits for an answer that parseStunResponse
 * matches to that id. otherAddressProblem judges a second address before a caller probes it.
 */
#include "client/check/stunprobe.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/failure.h"
#include "utils/clock.h"
#include "utils/interrupt.h"
#include "utils/stunwire.h"

namespace {

constexpr uint16_t BINDING_REQUEST = 0x0001;
constexpr uint16_t BINDING_SUCCESS = 0x0101;
constexpr uint16_t MAPPED_ADDRESS = 0x0001;
constexpr uint16_t XOR_MAPPED_ADDRESS = 0x0020;
constexpr uint16_t RESPONSE_ORIGIN = 0x802b;
constexpr uint16_t OTHER_ADDRESS = 0x802c;
constexpr size_t HEADER = STUN_HEADER_SIZE;
// Retransmissions after 0, 0.5 and 1.5 s, as a STUN client with a 500 ms
// first timeout sends them; the caller's limit ends the wait.
constexpr int RETRANSMIT_MS[] = {0, 500, 1500};

// An address attribute's value; IPv6 values are left absent (the check is IPv4).
StunAddress addressValue(const uint8_t* v, size_t length, bool xored) {
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!stunIPv4Address(v, length, xored, ip, port)) return {};
    return {ipv4Text(ip), port};
}

// The throw comes before anything is sent; there is no name lookup here.
sockaddr_in socketAddress(const StunAddress& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(a.port));
    if (inet_pton(AF_INET, a.address.c_str(), &sa.sin_addr) != 1)
        throw Failure("Not an IPv4 address: " + a.address);
    return sa;
}

}  // namespace

// The bytes are type 0x0001, length 0 because no attributes follow, and the magic cookie; the id
// completes the header.
std::vector<uint8_t> stunBindingRequest(const StunTransaction& id) {
    std::vector<uint8_t> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    static_assert(BINDING_REQUEST == 0x0001 && STUN_MAGIC_COOKIE == 0x2112A442);
    request.insert(request.end(), id.begin(), id.end());
    return request;
}

// out is written only on success, so a caller can go on waiting after a bad datagram with its
// earlier value intact. Each failing return sets why through the comma expression.
bool parseStunResponse(const uint8_t* data, size_t size, const StunTransaction& id, StunAnswer& out,
                       std::string& why) {
    if (size < HEADER) return why = "shorter than a STUN header", false;
    if (stunRead16(data) != BINDING_SUCCESS) return why = "not a binding success response", false;
    const size_t length = stunRead16(data + 2);
    // The length excludes the header and is a multiple of 4. Bytes after the stated end are
    // ignored.
    if (length % 4 != 0 || HEADER + length > size) return why = "its length does not fit the datagram", false;
    if (stunRead32(data + 4) != STUN_MAGIC_COOKIE) return why = "no STUN magic cookie", false;
    if (std::memcmp(data + 8, id.data(), id.size()) != 0) return why = "another transaction", false;
    StunAnswer answer;
    StunAddress plainMapped;
    for (size_t at = HEADER; at + 4 <= HEADER + length;) {
        const uint16_t type = stunRead16(data + at);
        const size_t valueLength = stunRead16(data + at + 2);
        const uint8_t* value = data + at + 4;
        // Checked before the value is read, since the length comes from the datagram.
        if (at + 4 + valueLength > HEADER + length) return why = "an attribute runs past the message", false;
        if (type == XOR_MAPPED_ADDRESS) answer.mapped = addressValue(value, valueLength, true);
        else if (type == MAPPED_ADDRESS) plainMapped = addressValue(value, valueLength, false);
        else if (type == OTHER_ADDRESS) answer.other = addressValue(value, valueLength, false);
        else if (type == RESPONSE_ORIGIN) answer.responseOrigin = addressValue(value, valueLength, false);
        // Values are padded to 4 bytes: a length of 5 gives (5 + 3) / 4 * 4 = 8, so at moves on by
        // 12.
        at += 4 + (valueLength + 3) / 4 * 4;
    }
    // The XORed form is preferred because some NATs rewrite plain addresses they find in a
    // payload.
    if (!answer.mapped.present()) answer.mapped = plainMapped;
    if (!answer.mapped.present()) return why = "no IPv4 mapped address in the response", false;
    out = answer;
    return true;
}

// An empty result means usable. Address and port must both differ from the primary's, so that the
// second binding goes to a truly different destination.
std::string otherAddressProblem(const StunAddress& primary, const StunAddress& other) {
    if (other.address == primary.address) return "it is the server's own address";
    if (other.port == primary.port) return "it has the server's own port";
    if (other.port == 0) return "port 0 is no port";
    in_addr a{};
    if (inet_pton(AF_INET, other.address.c_str(), &a) != 1) return "it is no IPv4 address";
    // Host byte order, to match the table: 0x7F000001 & 0xFF000000 is 0x7F000000, the loopback
    // entry.
    const uint32_t ip = ntohl(a.s_addr);
    const struct {
        uint32_t network, mask;
        const char* what;
    } refused[] = {
        {0x00000000, 0xFF000000, "it is in \"this network\" (0.0.0.0/8)"},
        {0x7F000000, 0xFF000000, "it is a loopback address"},
        {0xA9FE0000, 0xFFFF0000, "it is a link-local address"},
        {0xE0000000, 0xF0000000, "it is a multicast address"},
        {0xF0000000, 0xF0000000, "it is a reserved or the broadcast address"},
    };
    for (const auto& r : refused)
        if ((ip & r.mask) == r.network) return r.what;
    return "";
}

StunProbe::StunProbe() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw Failure(std::string("Cannot open a UDP socket: ") + std::strerror(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 0 lets the kernel choose, and the choice then holds for the life of the socket.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        // Saved because close may change errno. The close is needed here, as no destructor runs
        // when a constructor throws.
        const int error = errno;
        ::close(fd_);
        throw Failure(std::string("Cannot bind a UDP socket: ") + std::strerror(error));
    }
}

StunProbe::~StunProbe() {
    if (fd_ >= 0) ::close(fd_);
}

unsigned StunProbe::localPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

StunBinding StunProbe::bind(const StunAddress& server, int limitMs) {
    StunBinding result;
    const sockaddr_in to = socketAddress(server);
    StunTransaction id{};
    if (getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
        throw Failure("No random bytes for a STUN transaction");
    const std::vector<uint8_t> request = stunBindingRequest(id);
    const long long start = steadyMs();
    size_t sent = 0;
    std::string lastWhy = "no answer";
    for (;;) {
        const long long elapsed = steadyMs() - start;
        if (elapsed >= limitMs) break;
        // With a limit of 2500 ms the request goes out at 0, 500 and 1500 ms, and the last second
        // only waits. The copies share one id, so an answer to any of them counts.
        if (sent < std::size(RETRANSMIT_MS) && elapsed >= RETRANSMIT_MS[sent]) {
            ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ++sent;
        }
        // The next moment with something to do: the following retransmission, or the limit once
        // all are sent.
        long long wake = limitMs;
        if (sent < std::size(RETRANSMIT_MS)) wake = std::min<long long>(wake, RETRANSMIT_MS[sent]);
        pollfd p{fd_, POLLIN, 0};
        // Short slices keep a Ctrl-C prompt.
        const int slice = static_cast<int>(std::min<long long>(std::max<long long>(wake - elapsed, 1), 100));
        const int ready = ::poll(&p, 1, slice);
        checkInterrupt();
        if (ready <= 0) continue;
        uint8_t buffer[1500];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            // An ICMP refusal of an earlier datagram shows up here.
            if (errno == ECONNREFUSED) lastWhy = "the server's port refused the request";
            continue;
        }
        // The socket is not connected and takes datagrams from anyone. This also drops a late
        // answer from the first server during the second binding.
        if (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port) continue;
        std::string why;
        // A bad answer does not end the wait; its reason is kept for the case that no good one
        // follows.
        if (!parseStunResponse(buffer, static_cast<size_t>(got), id, result.answer, why)) {
            lastWhy = "an unusable answer: " + why;
            continue;
        }
        result.answered = true;
        // Runs from the first sending, so a lost request adds its retransmission delay.
        result.seconds = (steadyMs() - start) / 1000.0;
        return result;
    }
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g s", limitMs / 1000.0);
    result.problem = lastWhy + " within " + limit;
    return result;
}
