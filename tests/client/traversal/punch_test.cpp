#include <gtest/gtest.h>

#include "client/traversal/punch.h"
#include "utils/failure.h"

using namespace std::string_literals;

namespace {

struct PunchCase {
    const char* name;
    std::string before;
    std::string after;
};

class PunchText : public ::testing::TestWithParam<PunchCase> {};

TEST_P(PunchText, RewritesOnlyTheLocalPortAndRemoteLines) {
    EXPECT_EQ(punchProfileText(GetParam().before, 50123, "198.51.100.7", 40001), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PunchText,
    ::testing::Values(
        PunchCase{"TemplateLines",
                  "client\nproto udp\nremote vpn.example 1194\nresolv-retry infinite\nnobind\n"
                  "remote-cert-tls server\n",
                  "client\nproto udp\nremote 198.51.100.7 40001\nresolv-retry infinite\nlport 50123\n"
                  "remote-cert-tls server\n"},
        PunchCase{"SecondNegotiationReplacesAgain", "remote 203.0.113.9 1111\nlport 2222\n",
                  "remote 198.51.100.7 40001\nlport 50123\n"},
        PunchCase{"NobindKeepsTheRestOfItsLine", "nobind # bound later\n", "lport 50123 # bound later\n"},
        PunchCase{"RemoteWithoutBlankIsAnotherOption", "remote-random\nremote\n", "remote-random\nremote\n"},
        PunchCase{"IndentedLinesDoNotBeginWithTheWord", " remote a 1\n\tnobind\n", " remote a 1\n\tnobind\n"},
        PunchCase{"NoFinalLineFeedStaysSo", "nobind", "lport 50123"},
        PunchCase{"EmptyLinesStay", "\n\nnobind\n\n", "\n\nlport 50123\n\n"},
        PunchCase{"OtherWordsThatBeginLikeTheOptions", "nobindX\nlportX 5\nnobind-x\nlport2 7\n",
                  "nobindX\nlportX 5\nnobind-x\nlport2 7\n"},
        PunchCase{"WholeFirstWordBeforeABlankOrTab", "lport\t5\nnobind\t# later\nlport 1\n",
                  "lport 50123\nlport 50123\t# later\nlport 50123\n"},
        PunchCase{"EveryRemoteLine", "remote a 1\nremote b 2\n",
                  "remote 198.51.100.7 40001\nremote 198.51.100.7 40001\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PunchText, TakesAnIPv6Address) {
    EXPECT_EQ(punchProfileText("remote x 1\n", 1, "2001:db8::5", 65535), "remote 2001:db8::5 65535\n");
}

TEST(PunchText, RefusesAnythingThatWouldWriteABadLine) {
    for (const std::string& host : {"vpn.example"s, "198.51.100.7\nup /bin/sh"s,
                                   ""s, "198.51.100.7 1194"s, "::\0x"s,
                                   "198.51.100.7\0\nup /bin/sh"s})
        EXPECT_THROW(punchProfileText("remote a 1\n", 50123, host, 40001), Failure) << host;
    EXPECT_THROW(punchProfileText("nobind\n", 0, "198.51.100.7", 40001), Failure);
    EXPECT_THROW(punchProfileText("nobind\n", 50123, "198.51.100.7", 65536), Failure);
}

}  // namespace
