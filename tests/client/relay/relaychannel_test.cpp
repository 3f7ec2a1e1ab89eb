/*
 * Runs RelayChannel against a fake TURN relay on the loopback address. FakeRelay receives on a
 * thread of its own, records each datagram, and lets a script answer those that readRequest
 * accepts as requests. ClientSocket is the socket the channel sends through, while deliver and
 * keepFor play the forwarding loop that passes incoming datagrams and timer ticks to the channel.
 * The tests start with takeOver, except the one for a channel that never took over, and then judge
 * by what the relay recorded.
 */
#include "client/relay/relaychannel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Network byte order, the high byte first: 0x40 0x01 gives 0x4001.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A request as the fake relay reads it: method, attributes by type.
struct Request {
    // Holds the whole message type; in a request the class bits are zero, so the type equals the
    // method.
    uint16_t method = 0;
    std::map<uint16_t, std::string> attributes;
    Bytes bytes;
    bool has(uint16_t type) const { return attributes.count(type) != 0; }
    uint16_t channel() const {
        auto it = attributes.find(0x000C);
        // 0 stands for a request without a channel number, which is no valid channel.
        return it == attributes.end() ? 0 : read16(reinterpret_cast<const uint8_t*>(it->second.data()));
    }
};

std::optional<Request> readRequest(const Bytes& d) {
    // A STUN header has 20 bytes and its top two bits clear, which rules out channel data such as
    // 0x4001. The mask 0x0110 covers the class bits, so indications and responses are turned away
    // as well: 0x0016 & 0x0110 is 0x0010.
    if (d.size() < 20 || (d[0] & 0xC0) || (read16(d.data()) & 0x0110)) return std::nullopt;
    Request r;
    r.method = read16(d.data());
    r.bytes = d;
    for (size_t at = 20; at + 4 <= d.size();) {
        const uint16_t type = read16(&d[at]), length = read16(&d[at + 2]);
        r.attributes[type] = std::string(d.begin() + at + 4, d.begin() + at + 4 + length);
        // The length field leaves out the padding, but the next attribute starts at a multiple of
        // four: a value of 5 bytes moves on by 4 + 8 = 12.
        at += 4 + ((length + 3u) & ~3u);
    }
    return r;
}

// The length is written before the padding and so counts the value alone: "lab" gets length 3 and
// one zero byte. The padding is right only if out already ends at a multiple of four, as a body
// made by this function does.
void attribute(Bytes& out, uint16_t type, const std::string& value) {
    out.insert(out.end(), {uint8_t(type >> 8), uint8_t(type), uint8_t(value.size() >> 8), uint8_t(value.size())});
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4) out.push_back(0);
}

// An answer to the request: success (code 0) or an error with realm and nonce.
Bytes answer(const Request& to, int code, const std::string& nonce = "") {
    Bytes body;
    if (code) {
        // An error code is split into its hundreds and the rest behind two zero bytes: 438 becomes
        // 4 and 38, followed by the reason as text.
        attribute(body, 0x0009, std::string{0, 0, char(code / 100), char(code % 100)} + "Some reason");
        attribute(body, 0x0014, "lab");
        if (!nonce.empty()) attribute(body, 0x0015, nonce);
    }
    // The class bits are added to the request's method: a refresh, 0x0004, is answered by 0x0104
    // on success and 0x0114 on error.
    const uint16_t type = to.method | (code ? 0x0110 : 0x0100);
    // The length in the header counts the body without the 20 header bytes.
    Bytes out = {uint8_t(type >> 8), uint8_t(type), uint8_t(body.size() >> 8), uint8_t(body.size()),
                 0x21, 0x12, 0xa4, 0x42};
    // The transaction ID is copied from the request, since that is how a STUN client recognises
    // the answer to it.
    out.insert(out.end(), to.bytes.begin() + 8, to.bytes.begin() + 20);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A relay on the loopback address that answers each request as the
// scenario says; nullopt: no answer.
class FakeRelay {
public:
    using Script = std::function<std::optional<Bytes>(const Request&)>;
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. The thread
    // starts last, so it finds the socket and the address complete, and address_ is not changed
    // after that.
    explicit FakeRelay(Script script) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
        socklen_t length = sizeof address_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread must have ended before the socket is closed, or serve would go on polling a
    // descriptor that is gone. The join also ends the script's use of whatever it captured by
    // reference, so such variables have to be declared before the relay.
    ~FakeRelay() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    const sockaddr_in& address() const { return address_; }
    // Returns a copy made under the lock; the thread may add more at any time, so two calls can
    // differ.
    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Sends datagram from the relay's socket to `to`.
    void send(const Bytes& datagram, const sockaddr_in& to) {
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout of 20 ms limits how long the destructor waits for the thread to notice
            // stop_.
            if (poll(&p, 1, 20) <= 0) continue;
            Bytes d(2048);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = recvfrom(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) continue;
            d.resize(size_t(got));
            {
                // Recorded before it is answered: once a client has its answer, its request is
                // certain to be in received(). The lock is released before the script runs.
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(d);
            }
            if (auto request = readRequest(d))
                if (auto reply = script_(*request)) send(*reply, from);
        }
    }

    Script script_;
    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Bytes> received_;
};

constexpr uint16_t REFRESH = 0x0004, PERMISSION = 0x0008, BIND = 0x0009;
constexpr uint16_t USERNAME = 0x0006, NONCE = 0x0015;
const TurnPeer DEVICE{0xCB007114, 51664};

// The client's socket, the allocation's 5-tuple in the tests.
struct ClientSocket {
    // The bound address is kept because the tests send to it from the relay's side. The tests
    // declare this before the channel, so the socket is still open when the channel is destroyed.
    ClientSocket() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~ClientSocket() { close(fd); }
    int fd;
    sockaddr_in address{};
};

// A relay that challenges unauthenticated requests and takes the rest;
// `bind` says how each channel number is answered.
FakeRelay::Script relayThat(std::function<int(uint16_t channel)> bind, int refreshCode = 0) {
    // Captures by copy, so the script stays usable after this function has returned.
    return [=](const Request& r) -> std::optional<Bytes> {
        // A request without a user name draws the 401 that supplies realm and nonce; the codes
        // chosen by the scenario apply to the authenticated repeat.
        if (!r.has(USERNAME)) return answer(r, 401, "n1");
        if (r.method == REFRESH) return answer(r, refreshCode, refreshCode ? "n1" : "");
        if (r.method == BIND) return answer(r, bind(r.channel()));
        return answer(r, 0);
    };
}

struct TakeOverCase {
    const char* name;
    FakeRelay::Script script;
    std::string problem;  // "" when the take-over must succeed; else a part of why
    uint16_t channel;
};

class RelayTakeOver : public testing::TestWithParam<TakeOverCase> {};

TEST_P(RelayTakeOver, RefreshesAndBindsOrSaysWhy) {
    const TakeOverCase& c = GetParam();
    FakeRelay relay(c.script);
    ClientSocket client;
    std::vector<std::string> notes;
    RelayChannel channel(client.fd, relay.address(), DEVICE, {"alice", "secret"},
                         [&](const std::string& line) { notes.push_back(line); }, RelayChannel::Timing{});
    const std::string why = channel.takeOver(2000);
    // takeOver reports success as an empty string and otherwise the reason, of which the table
    // gives a part. The expected channel is compared only on success.
    if (c.problem.empty()) {
        EXPECT_EQ(why, "");
        EXPECT_EQ(channel.channel(), c.channel);
    } else {
        EXPECT_NE(why.find(c.problem), std::string::npos) << why;
    }
    // The password must not show up in the notes, whether or not the take-over succeeds.
    for (const auto& line : notes) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// A 400 to a bind means trying the next number, so a relay that refuses 0x4000 to 0x4002 ends at
// 0x4003. If no number is accepted the take-over still succeeds, with channel 0 standing for none.
// Another code, such as 403, fails it. A 401 to a request that already carries credentials is a
// refusal, not a new challenge.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayTakeOver,
    testing::Values(
        TakeOverCase{"FirstChannel", relayThat([](uint16_t) { return 0; }), "", 0x4000},
        // libnice bound the first channels to other addresses of the device.
        TakeOverCase{"FirstFreeChannel", relayThat([](uint16_t ch) { return ch < 0x4003 ? 400 : 0; }), "", 0x4003},
        TakeOverCase{"NoChannelFreeSendIndications", relayThat([](uint16_t) { return 400; }), "", 0},
        TakeOverCase{"NoAllocationOnTheSocket", relayThat([](uint16_t) { return 0; }, 437), "holds no allocation", 0},
        TakeOverCase{"CredentialsRefused", relayThat([](uint16_t) { return 0; }, 401), "refused the refresh (401", 0},
        TakeOverCase{"BindRefusedOtherwise", relayThat([](uint16_t) { return 403; }), "refused the channel bind (403",
                     0},
        TakeOverCase{"SilentRelay", [](const Request&) { return std::nullopt; }, "did not answer", 0},
        // A stale nonce is renewed once, then the request goes through.
        TakeOverCase{"StaleNonce",
                     [](const Request& r) -> std::optional<Bytes> {
                         // The first request gets n1, its repeat with n1 is told 438 and given n2,
                         // and the repeat with n2 passes.
                         if (!r.has(USERNAME)) return answer(r, 401, "n1");
                         if (r.attributes.at(NONCE) == "n1") return answer(r, 438, "n2");
                         return answer(r, 0);
                     },
                     "", 0x4000}),
    [](const auto& info) { return std::string(info.param.name); });

// Channel data has a head of four bytes and here no padding: "abc" on 0x4001 is 40 01 00 03 61 62
// 63.
Bytes channelData(uint16_t channel, const std::string& payload) {
    Bytes out = {uint8_t(channel >> 8), uint8_t(channel), uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Receives what the relay sent the client, as the forwarding loop does.
std::optional<std::string> deliver(RelayChannel& channel, const ClientSocket& client) {
    pollfd p{client.fd, POLLIN, 0};
    // A datagram that never came yields a text of its own, so it can't pass for one that the
    // channel refused, which yields nullopt.
    if (poll(&p, 1, 1000) <= 0) return "(nothing arrived)";
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = recvfrom(client.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    const uint8_t* data = buffer;
    size_t size = size_t(got);
    // On success data and size have been moved to the payload inside buffer, so it is copied into
    // a string before buffer goes out of scope.
    if (!channel.fromRelay(from, data, size)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data), size);
}

TEST(RelayChannelData, CarriesOnlyTheDevicesTunnelData) {
    // Refusing 0x4000 moves the channel to 0x4001, which leaves 0x4000 free to play the foreign
    // binding further down.
    FakeRelay relay(relayThat([](uint16_t ch) { return ch == 0x4000 ? 400 : 0; }));
    ClientSocket client;
    RelayChannel channel(client.fd, relay.address(), DEVICE, {"alice", "secret"}, [](const std::string&) {},
                         RelayChannel::Timing{});
    ASSERT_EQ(channel.takeOver(2000), "");
    ASSERT_EQ(channel.channel(), 0x4001);

    const uint8_t payload[] = {'a', 'b', 'c'};
    channel.toDevice(payload, sizeof payload);
    // The relay's thread records the datagram a little later, so this waits up to 100 times 10 ms;
    // the check below then decides.
    for (int i = 0; i < 100 && relay.received().back() != channelData(0x4001, "abc"); ++i) usleep(10000);
    EXPECT_EQ(relay.received().back(), channelData(0x4001, "abc"));

    relay.send(channelData(0x4001, "tunnel"), client.address);
    EXPECT_EQ(deliver(channel, client), "tunnel");
    // Another channel (libnice's binding to another address of the device).
    relay.send(channelData(0x4000, "other"), client.address);
    EXPECT_EQ(deliver(channel, client), std::nullopt);
    // The device's ICE agent checking the pair through the channel.
    Request binding;
    // Builds a bare binding request by way of answer: that gives a 20-byte success response with
    // type 0x0101, and the first two bytes are then set back to 0x0001. Wrapped in the right
    // channel, it must still be told from tunnel data by its STUN header.
    binding.method = 0x0001;
    binding.bytes = Bytes(20, 0);
    Bytes check = answer(binding, 0);
    check[0] = 0x00, check[1] = 0x01;
    relay.send(channelData(0x4001, std::string(check.begin(), check.end())), client.address);
    EXPECT_EQ(deliver(channel, client), std::nullopt);
    // The same tunnel datagram from another socket than the relay's.
    FakeRelay impostor([](const Request&) { return std::nullopt; });
    impostor.send(channelData(0x4001, "tunnel"), client.address);
    EXPECT_EQ(deliver(channel, client), std::nullopt);
    // Counts the three refusals above: the foreign channel, the ICE check and the other socket.
    EXPECT_EQ(channel.refused(), 3u);

    channel.release(1000);
    const Request last = *readRequest(relay.received().back());
    EXPECT_EQ(last.method, REFRESH);
    // A refresh with a lifetime of zero is how TURN deletes an allocation.
    EXPECT_EQ(last.attributes.at(0x000D), std::string(4, '\0'));
}

TEST(RelayChannelData, SendIndicationsWhenNoChannelIsBound) {
    FakeRelay relay(relayThat([](uint16_t) { return 400; }));
    ClientSocket client;
    RelayChannel channel(client.fd, relay.address(), DEVICE, {"alice", "secret"}, [](const std::string&) {},
                         RelayChannel::Timing{});
    ASSERT_EQ(channel.takeOver(2000), "");
    ASSERT_EQ(channel.channel(), 0);
    const auto requests = relay.received();
    ASSERT_TRUE(readRequest(requests.back()));
    // Without a channel the relay needs a permission for the peer before it passes data, so that
    // request has to be the last of the take-over. A successful bind would have installed the
    // permission itself.
    EXPECT_EQ(readRequest(requests.back())->method, PERMISSION);

    const uint8_t payload[] = {'a', 'b', 'c'};
    channel.toDevice(payload, sizeof payload);
    // Waits up to a second for one datagram more than the take-over left behind.
    for (int i = 0; i < 100 && relay.received().size() == requests.size(); ++i) usleep(10000);
    const Bytes sent = relay.received().back();
    ASSERT_GE(sent.size(), 20u);
    EXPECT_EQ(read16(sent.data()), 0x0016);

    // A Data indication from the device, and one from another peer.
    Bytes body;
    // The peer is XORed with the magic cookie: port 0xe8c2 ^ 0x2112 is 0xc9d0, or 51664, and
    // address 0xea12d556 ^ 0x2112a442 is 0xcb007114, which together are DEVICE. The length 8 is
    // given because the literal starts with a zero byte, where a plain C string would end.
    attribute(body, 0x0012, std::string("\x00\x01\xe8\xc2\xea\x12\xd5\x56", 8));
    attribute(body, 0x0013, "tunnel");
    Request indication;
    indication.method = 0x0017;
    indication.bytes = Bytes(20, 0);
    auto withBody = [&](const Bytes& b) {
        Bytes out = {0x00, 0x17, uint8_t(b.size() >> 8), uint8_t(b.size()), 0x21, 0x12, 0xa4, 0x42};
        out.insert(out.end(), 12, 7);
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    relay.send(withBody(body), client.address);
    EXPECT_EQ(deliver(channel, client), "tunnel");
    body[9] ^= 1;  // another port of the peer
    relay.send(withBody(body), client.address);
    // One changed bit in the peer attribute is enough for a refusal, even though the datagram
    // comes from the relay's own socket.
    EXPECT_EQ(deliver(channel, client), std::nullopt);
}

}  // namespace

namespace {

// Runs the forwarding loop's part for ms: answers and timers.
void keepFor(RelayChannel& channel, const ClientSocket& client, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{client.fd, POLLIN, 0};
        // Waiting at most 10 ms keeps the loop close to its deadline even when the channel's next
        // timer is far off. What deliver returns is dropped, since here it serves to feed the
        // relay's answers to the channel.
        if (poll(&p, 1, std::min(channel.timeoutMs(), 10)) > 0) deliver(channel, client);
        channel.onTimer();
    }
}

// The allocation and the channel are refreshed round after round, a stale
// nonce on the way renewed; a request the relay leaves unanswered for a
// while is sent again until it is answered.
TEST(RelayChannelRounds, KeepTheAllocationAndTheChannelFresh) {
    // Atomic because the script changes or reads them on the relay's thread while the test uses
    // them on its own.
    std::atomic<int> refreshes{0}, binds{0};
    std::atomic<bool> silent{false};
    FakeRelay relay([&](const Request& r) -> std::optional<Bytes> {
        if (silent) return std::nullopt;
        if (!r.has(USERNAME)) return answer(r, 401, "n1");
        // The relay changes its nonce after the take-over.
        if (refreshes > 0 && r.attributes.at(NONCE) == "n1") return answer(r, 438, "n2");
        // Counted only after the nonce check, so a request answered with 438 is not included. From
        // the first accepted refresh on, n1 is stale, and the channel must carry on with n2.
        if (r.method == REFRESH) ++refreshes;
        if (r.method == BIND) ++binds;
        return answer(r, 0);
    });
    ClientSocket client;
    std::vector<std::string> notes;
    RelayChannel channel(client.fd, relay.address(), DEVICE, {"alice", "secret"},
                         [&](const std::string& line) { notes.push_back(line); }, RelayChannel::Timing{200, 60 * 1000});
    ASSERT_EQ(channel.takeOver(2000), "");
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(binds, 1);
    keepFor(channel, client, 700);
    // 700 ms have room for three rounds after the one of the take-over; asking for three in all
    // leaves slack on a slow machine.
    EXPECT_GE(refreshes, 3);
    EXPECT_GE(binds, 3);
    EXPECT_EQ(channel.channel(), 0x4000);

    silent = true;
    const int before = refreshes;
    keepFor(channel, client, 1200);
    EXPECT_EQ(refreshes, before);
    silent = false;
    keepFor(channel, client, 3000);
    EXPECT_GT(refreshes, before);
    // One note in all: neither the rounds, nor the new nonce, nor the silence may add a line. The
    // size is tested first so that notes[0] exists.
    EXPECT_TRUE(notes.size() == 1 && notes[0] == "bound channel 0x4000 to the device") << notes.size();
}

}  // namespace

namespace {

// With nothing to send, the socket still speaks to the relay every
// keepaliveMs, and only then.
TEST(RelayChannelRounds, AnIdleTunnelKeepsItsMappingAtTheRelay) {
    FakeRelay relay(relayThat([](uint16_t) { return 0; }));
    ClientSocket client;
    RelayChannel channel(client.fd, relay.address(), DEVICE, {"alice", "secret"}, [](const std::string&) {},
                         RelayChannel::Timing{60 * 1000, 400});
    ASSERT_EQ(channel.takeOver(2000), "");
    const size_t before = relay.received().size();
    keepFor(channel, client, 150);
    // 150 ms is less than one keepalive interval, so the channel must still be silent.
    EXPECT_EQ(relay.received().size(), before);
    keepFor(channel, client, 1100);
    usleep(50 * 1000);  // the relay's thread records the last one
    const auto sent = relay.received();
    // By now 1250 ms have passed, with keepalives due at about 400, 800 and 1200 ms; two are
    // enough to pass.
    ASSERT_GE(sent.size(), before + 2);
    for (size_t i = before; i < sent.size(); ++i) {
        // A keepalive is a bare STUN header of the indication class, which asks for no answer;
        // readRequest turns it away, so the fake relay stays silent too.
        ASSERT_EQ(sent[i].size(), 20u);
        EXPECT_EQ(read16(sent[i].data()), 0x0011);
    }
    // Tunnel traffic is keepalive enough.
    const uint8_t payload[] = {'x'};
    // Six datagrams 100 ms apart span more than one keepalive interval, but each starts the
    // interval anew.
    for (int i = 0; i < 6; ++i) {
        channel.toDevice(payload, sizeof payload);
        keepFor(channel, client, 100);
    }
    const auto later = relay.received();
    // 0x40 is the high byte of channel 0x4000, whereas a keepalive would begin with 0x00.
    for (size_t i = sent.size(); i < later.size(); ++i) EXPECT_EQ(later[i][0], 0x40) << i;
}

}  // namespace

namespace {

// Checks that ended without a tunnel leave an allocation whose realm and
// nonce the forwarder never learnt: the deletion asks for them first.
TEST(RelayChannelData, DeletesAnAllocationItNeverTookOver) {
    FakeRelay relay(relayThat([](uint16_t) { return 0; }));
    ClientSocket client;
    // The channel is a temporary that is released without a take-over, and its empty peer shows
    // that the deletion needs none.
    RelayChannel(client.fd, relay.address(), TurnPeer{}, {"alice", "secret"}, [](const std::string&) {},
                 RelayChannel::Timing{})
        .release(1000);
    const auto sent = relay.received();
    // Two requests are the whole exchange: the first, without a user name, draws the 401 with
    // realm and nonce, and the second uses them to delete the allocation.
    ASSERT_EQ(sent.size(), 2u);
    const Request first = *readRequest(sent[0]), second = *readRequest(sent[1]);
    EXPECT_TRUE(first.method == REFRESH && !first.has(USERNAME));
    EXPECT_TRUE(second.method == REFRESH && second.has(USERNAME));
    EXPECT_EQ(second.attributes.at(0x000D), std::string(4, '\0'));
}

}  // namespace
