#include "client/relay/datagramrules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace {

constexpr unsigned OPENVPN_PORT = 50123;

struct Sender {
    const char* name;
    int family;
    std::string address;
    unsigned port;
    socklen_t length;  // 0: the family's full length
    unsigned openvpnPort;
    bool forwarded;
};

class ForwarderDatagrams : public testing::TestWithParam<Sender> {};

TEST_P(ForwarderDatagrams, OnlyOpenVpnsOwnPortIsForwarded) {
    const Sender& c = GetParam();
    // The storage type is large enough and suitably aligned for both families, and zeroed so that
    // fields not set below are defined.
    sockaddr_storage from{};
    socklen_t length = c.length;
    if (c.family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&from);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(c.port));
        inet_pton(AF_INET, c.address.c_str(), &in->sin_addr);
        // A row may give a length of its own: ShortAddress passes 4, which must be refused
        // although the bytes behind it hold the right address and port.
        if (!length) length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&from);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(c.port));
        inet_pton(AF_INET6, c.address.c_str(), &in6->sin6_addr);
        if (!length) length = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(fromOpenVpn(reinterpret_cast<sockaddr*>(&from), length, c.openvpnPort), c.forwarded);
}

// In NoOpenVpnPortYet both ports are 0 and so equal, yet the answer must be false, as 0 means that
// the port is not known. The mapped IPv6 form is refused although it denotes the same loopback
// address.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwarderDatagrams,
    testing::Values(
        Sender{"OpenVpn", AF_INET, "127.0.0.1", OPENVPN_PORT, 0, OPENVPN_PORT, true},
        Sender{"AnotherLocalPort", AF_INET, "127.0.0.1", OPENVPN_PORT + 1, 0, OPENVPN_PORT, false},
        Sender{"AnotherLoopbackAddress", AF_INET, "127.0.0.2", OPENVPN_PORT, 0, OPENVPN_PORT, false},
        Sender{"TheNetwork", AF_INET, "203.0.113.9", OPENVPN_PORT, 0, OPENVPN_PORT, false},
        Sender{"IPv6Loopback", AF_INET6, "::1", OPENVPN_PORT, 0, OPENVPN_PORT, false},
        Sender{"IPv4MappedLoopback", AF_INET6, "::ffff:127.0.0.1", OPENVPN_PORT, 0, OPENVPN_PORT, false},
        Sender{"ShortAddress", AF_INET, "127.0.0.1", OPENVPN_PORT, 4, OPENVPN_PORT, false},
        Sender{"NoOpenVpnPortYet", AF_INET, "127.0.0.1", 0, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Shares the fixture's name without a clash, because the table's suite is registered as
// Table/ForwarderDatagrams.
TEST(ForwarderDatagrams, NoSenderIsNoDatagram) { EXPECT_FALSE(fromOpenVpn(nullptr, 0, OPENVPN_PORT)); }

}  // namespace
