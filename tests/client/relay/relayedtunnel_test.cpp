#include "client/relay/relayedtunnel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RouteCase {
    const char* name;
    std::optional<TunnelPath> route;
    const char* kind;
};

class TunnelPathKind : public testing::TestWithParam<RouteCase> {};

// The profile's route alone tells the path: a direct profile binds no port,
// a relayed one sends to the forwarder on the loopback address.
TEST_P(TunnelPathKind, FollowsTheRoute) {
    EXPECT_EQ(tunnelPathKind(GetParam().route), GetParam().kind);
    // Only a relayed route has a relay to name.
    EXPECT_EQ(tunnelRelay(GetParam().route).has_value(), std::string(GetParam().kind) == "relayed");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelPathKind,
    testing::Values(RouteCase{"NoRoute", std::nullopt, ""},
                    RouteCase{"Direct", TunnelPath{false, "198.51.100.7", 1194, std::nullopt}, "direct"},
                    RouteCase{"DirectToALoopbackServer", TunnelPath{false, "127.0.0.1", 1194, std::nullopt},
                              "direct"},
                    RouteCase{"Punched", TunnelPath{true, "198.51.100.7", 40123, 51820}, "punched"},
                    RouteCase{"Relayed", TunnelPath{true, "127.0.0.1", 40123, 51820}, "relayed"},
                    RouteCase{"AnotherLoopbackAddressIsNoForwarder", TunnelPath{true, "127.0.0.2", 40123, 51820},
                              "punched"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
