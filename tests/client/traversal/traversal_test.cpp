// How a negotiation goes on from the gateway's reply to its offer: refused
// (with the cloud's words or a line saying it gave none), unusable (with what
// is wrong), a device with a public address, or an answer to punch with.
#include <gtest/gtest.h>

#include "client/traversal/traversal.h"

namespace {

const json DEVICE_ANSWER = {
    {"index", 0},
    {"candidates", {"1 1 udp 2130706431 192.0.2.20 41000 typ host"}},
    {"username", "Abcd"},
    {"password", "abcdefghijklmnopqrstuv"}};

struct ReplyCase {
    const char* name;
    json reply;
    OfferReply::Kind kind;
    std::string reason;  // "" when the kind has none; a part of it for Unusable
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

const std::string NO_REASON = "The Vorlan SASE cloud refused the negotiation without a reason!";

class OfferReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(OfferReplyTest, DecidesHowTheNegotiationGoesOn) {
    const ReplyCase& c = GetParam();
    const OfferReply r = readOfferReply(c.reply);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == OfferReply::Kind::Unusable) {
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    } else {
        EXPECT_EQ(r.reason, c.reason);
    }
    EXPECT_EQ(r.answer.has_value(), c.kind == OfferReply::Kind::Answered);
    if (r.answer) {
        ASSERT_EQ(r.answer->candidates.size(), 1u);
        EXPECT_EQ(r.answer->candidates[0].address, "192.0.2.20");
        EXPECT_EQ(r.answer->username, "Abcd");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OfferReplyTest,
    testing::Values(
        ReplyCase{"RefusedWithItsWords", {{"error", true}, {"data", {{"message", "Device busy"}}}},
                  OfferReply::Kind::Refused, "Device busy"},
        ReplyCase{"RefusedWithoutData", {{"error", true}}, OfferReply::Kind::Refused, NO_REASON},
        ReplyCase{"RefusedWithAMessageThatIsNoText", {{"error", true}, {"data", {{"message", 7}}}},
                  OfferReply::Kind::Refused, NO_REASON},
        ReplyCase{"AnErrorThatIsFalseIsNoRefusal", {{"error", 0}, {"data", DEVICE_ANSWER}},
                  OfferReply::Kind::Answered, ""},
        ReplyCase{"PublicAddress", {{"error", false}, {"data", {{"index", -1}}}}, OfferReply::Kind::PublicAddress,
                  ""},
        ReplyCase{"Answered", {{"error", false}, {"data", DEVICE_ANSWER}}, OfferReply::Kind::Answered, ""},
        ReplyCase{"NoData", {{"error", false}}, OfferReply::Kind::Unusable, ""},
        ReplyCase{"NotAnObject", json::array({1, 2}), OfferReply::Kind::Unusable, ""},
        ReplyCase{"IndexOutsideTheCandidates",
                  {{"error", false},
                   {"data", {{"index", 3}, {"candidates", DEVICE_ANSWER["candidates"]},
                             {"username", "Abcd"}, {"password", "abcdefghijklmnopqrstuv"}}}},
                  OfferReply::Kind::Unusable, "index"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
