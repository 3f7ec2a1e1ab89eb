/*
 * Tests the STUN request and the parsing of responses byte by byte, then the rule for which other
 * server address may be probed, and last the whole probe against a server on loopback. response()
 * builds the answers for the parser tests and for the fake server alike, so a change to it reaches
 * both. In the last test HostileStunServer answers from its own thread and names the port of a
 * LoopbackSocket as its OTHER-ADDRESS; the test then counts what arrived at that socket.
 */
#include "client/check/stunprobe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "client/check/checkprobes.h"

namespace {

// All twelve bytes differ, so an id copied from or to a wrong offset does not compare equal.
const StunTransaction ID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A binding success response of transaction id with the given attributes.
std::vector<uint8_t> response(const std::vector<std::vector<uint8_t>>& attributes, const StunTransaction& id = ID) {
    std::vector<uint8_t> body;
    for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
    // The 20-byte header: type 0x0101, the length of the body in network byte order, the magic
    // cookie, then the id. The length leaves the header out: with XOR_MAPPED alone it is 12 and
    // the whole message has 32 bytes.
    std::vector<uint8_t> m = {0x01, 0x01, uint8_t(body.size() >> 8), uint8_t(body.size()), 0x21, 0x12, 0xA4, 0x42};
    m.insert(m.end(), id.begin(), id.end());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// 203.0.113.10:40000, XOR-ed with the magic cookie.
const std::vector<uint8_t> XOR_MAPPED = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xBD, 0x52,
                                         0xEA, 0x12, 0xD5, 0x48};
// 198.51.100.7:3478 plain.
const std::vector<uint8_t> MAPPED = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0D, 0x96, 198, 51, 100, 7};
// Laid out like MAPPED, without the XOR: family 1 is IPv4, and the port 0x2228 is 8744.
const std::vector<uint8_t> OTHER = {0x80, 0x2c, 0x00, 0x08, 0x00, 0x01, 0x22, 0x28, 203, 0, 113, 2};
const std::vector<uint8_t> ORIGIN = {0x80, 0x2b, 0x00, 0x08, 0x00, 0x01, 0x22, 0x27, 203, 0, 113, 1};
// The length field says 3 but the value takes up 4 bytes, as STUN pads attributes to a multiple of
// four. A parser that steps on by 3 would read the next attribute one byte too early.
const std::vector<uint8_t> SOFTWARE = {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00};

TEST(StunProbeTest, RequestIsABindingOfTheTransaction) {
    const auto r = stunBindingRequest(ID);
    ASSERT_EQ(r.size(), 20u);
    // Type 0x0001, a body length of zero, since the request carries no attributes, and the cookie.
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 8),
              (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_TRUE(std::equal(ID.begin(), ID.end(), r.begin() + 8));
}

TEST(StunProbeTest, ResponsesThatParse) {
    // An address left as {} is one that the response does not carry; the parser must leave it at
    // its default.
    struct Case {
        std::vector<std::vector<uint8_t>> attributes;
        StunAddress mapped, other, origin;
        const char* why;
    };
    const Case cases[] = {
        {{XOR_MAPPED}, {"203.0.113.10", 40000}, {}, {}, "XOR-MAPPED-ADDRESS alone"},
        {{MAPPED}, {"198.51.100.7", 3478}, {}, {}, "only the old MAPPED-ADDRESS"},
        {{MAPPED, XOR_MAPPED}, {"203.0.113.10", 40000}, {}, {}, "the XOR form wins"},
        {{SOFTWARE, XOR_MAPPED, ORIGIN, OTHER},
         {"203.0.113.10", 40000}, {"203.0.113.2", 8744}, {"203.0.113.1", 8743}, "padded attribute first"},
    };
    for (const auto& c : cases) {
        const auto m = response(c.attributes);
        // A fresh answer for each row, so that an address found in one row cannot satisfy the
        // next.
        StunAnswer a;
        std::string why;
        ASSERT_TRUE(parseStunResponse(m.data(), m.size(), ID, a, why)) << c.why << ": " << why;
        EXPECT_EQ(a.mapped, c.mapped) << c.why;
        EXPECT_EQ(a.other, c.other) << c.why;
        EXPECT_EQ(a.responseOrigin, c.origin) << c.why;
    }
}

TEST(StunProbeTest, ResponsesThatDoNot) {
    // Takes the message by value, so good stays intact for the other rows. Offset 1 is the low
    // byte of the type (0x0111 is a binding error), offset 4 the first byte of the cookie.
    auto withByte = [](std::vector<uint8_t> m, size_t at, uint8_t value) {
        m[at] = value;
        return m;
    };
    const auto good = response({XOR_MAPPED});
    auto truncated = good;
    // Leaves 28 bytes, of which 8 follow the header, while the header still announces 12.
    truncated.resize(good.size() - 4);
    // The attribute claims 0x40, or 64, bytes of value where 8 follow. The header's own length is
    // right, so this one has to be caught while walking the attributes.
    auto overlong = response({{0x00, 0x20, 0x00, 0x40, 0x00, 0x01, 0, 0, 0, 0, 0, 0}});
    const StunTransaction other = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    const struct {
        std::vector<uint8_t> message;
        const char* why;
    } cases[] = {
        {{0x01, 0x01, 0x00}, "shorter than a header"},
        {withByte(good, 1, 0x11), "an error response"},
        {withByte(good, 4, 0x00), "no magic cookie"},
        {response({XOR_MAPPED}, other), "another transaction"},
        {truncated, "length beyond the datagram"},
        {overlong, "attribute beyond the message"},
        {response({SOFTWARE}), "no mapped address"},
        {response({{0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
         "an IPv6 mapped address only"},
    };
    for (const auto& c : cases) {
        StunAnswer a;
        std::string why;
        EXPECT_FALSE(parseStunResponse(c.message.data(), c.message.size(), ID, a, why)) << c.why;
        // A refusal must also say why.
        EXPECT_FALSE(why.empty()) << c.why;
    }
}

TEST(StunProbeTest, OtherAddressesThatMayBeProbed) {
    const StunAddress primary{"203.0.113.1", 3478};
    const struct {
        StunAddress other;
        bool usable;
    } cases[] = {
        {{"203.0.113.2", 3479}, true},
        {{"198.51.100.9", 8744}, true},
        {{"192.168.20.2", 3479}, true},  // a server inside a private network
        {{"100.64.0.9", 3479}, true},
        {{"203.0.113.1", 3479}, false},  // the server's own address
        {{"203.0.113.2", 3478}, false},  // the server's own port
        {{"203.0.113.2", 0}, false},
        {{"127.0.0.1", 5353}, false},
        {{"127.255.0.9", 5353}, false},
        {{"0.0.0.0", 5353}, false},
        {{"0.1.2.3", 5353}, false},
        {{"169.254.1.1", 5353}, false},
        {{"224.0.0.251", 5353}, false},
        {{"239.255.255.250", 1900}, false},
        {{"240.0.0.1", 5353}, false},
        {{"255.255.255.255", 5353}, false},
        {{"not an address", 5353}, false},
    };
    // An empty problem text means that the address may be probed.
    for (const auto& c : cases)
        EXPECT_EQ(otherAddressProblem(primary, c.other).empty(), c.usable) << c.other.text();
}

// A UDP socket on a loopback address, for the fake server and the target it names.
class LoopbackSocket {
public:
    explicit LoopbackSocket(const char* address) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        // The port stays 0, so bind() picks a free one and getsockname() below reads back which.
        // Tests running side by side thus do not fight over a fixed port.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sa.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t length = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length);
        port_ = ntohs(sa.sin_port);
    }
    ~LoopbackSocket() { ::close(fd_); }
    int fd() const { return fd_; }
    unsigned port() const { return port_; }
    // Datagrams that arrive within ms.
    int count(int ms) const {
        int n = 0;
        pollfd p{fd_, POLLIN, 0};
        // The wait starts anew after each datagram, so the loop ends after ms milliseconds of
        // silence. Datagrams that were queued before the call count as well.
        while (::poll(&p, 1, ms) > 0) {
            char buffer[1500];
            if (::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++n;
        }
        return n;
    }

private:
    int fd_;
    unsigned port_ = 0;
};

// A STUN server on 127.0.0.1 that answers every binding request with the
// sender's address and the given OTHER-ADDRESS, until it is destroyed.
class HostileStunServer {
public:
    explicit HostileStunServer(StunAddress other) : other_(std::move(other)), thread_([this] { serve(); }) {}
    ~HostileStunServer() {
        // The order matters: join() returns only once serve() has seen the flag, which takes up to
        // about 50 ms, the timeout of its poll. Destroying a thread that is still joinable would
        // end the process.
        stop_ = true;
        thread_.join();
    }
    unsigned port() const { return socket_.port(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{socket_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t request[1500];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(socket_.fd(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Anything shorter than a STUN header has no complete id to copy from bytes 8 to 19.
            if (got < 20) continue;
            StunTransaction id;
            std::copy(request + 8, request + 20, id.begin());
            const uint32_t ip = ntohl(from.sin_addr.s_addr) ^ 0x2112A442;
            const uint16_t port = ntohs(from.sin_port) ^ 0x2112;
            in_addr other{};
            inet_pton(AF_INET, other_.address.c_str(), &other);
            const uint32_t otherIp = ntohl(other.s_addr);
            const auto answer = response(
                {{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port), uint8_t(ip >> 24),
                  uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)},
                 {0x80, 0x2c, 0x00, 0x08, 0x00, 0x01, uint8_t(other_.port >> 8), uint8_t(other_.port),
                  uint8_t(otherIp >> 24), uint8_t(otherIp >> 16), uint8_t(otherIp >> 8), uint8_t(otherIp)}},
                id);
            ::sendto(socket_.fd(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    LoopbackSocket socket_{"127.0.0.1"};
    StunAddress other_;
    std::atomic<bool> stop_{false};
    // Declared last because members are initialised in order of declaration: serve() starts at
    // once and uses the socket, the address and the flag.
    std::thread thread_;
};

// The check sends nothing to an OTHER-ADDRESS that is this machine's own.
TEST(StunProbeTest, AHostileOtherAddressIsNeverProbed) {
    for (const char* target : {"127.0.0.1", "127.0.0.2"}) {
        // Comes before the server, which needs its port to name it.
        const LoopbackSocket service(target);
        const HostileStunServer server({target, service.port()});
        const auto items = probeStun("127.0.0.1", server.port());
        ASSERT_EQ(items.size(), 2u);
        // The answer itself is good and its mapped address counts; what falls away is the second
        // measurement, so the mapping stays unknown.
        EXPECT_EQ(items[0].status, ItemStatus::Ok) << items[0].detail;
        EXPECT_EQ(items[1].status, ItemStatus::Unknown) << target;
        EXPECT_EQ(items[1].facts["behaviour"], "unknown") << target;
        EXPECT_EQ(items[1].facts["otherAddress"], nullptr) << target;
        // The 300 ms leave time for a request still on its way.
        EXPECT_EQ(service.count(300), 0) << target << " got the probe's requests";
    }
}

}  // namespace
