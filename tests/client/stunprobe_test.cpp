/*
 * Checks the STUN request that is sent and the parsing of the reply, on byte vectors and without a
 * network. response() wraps ready-made attributes in a success header, and parseStunResponse has
 * to accept it only for the expected transaction. Each refusal must come with a reason.
 */
#include "client/stunprobe.h"

#include <gtest/gtest.h>

namespace {

const StunTransaction ID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A binding success response of transaction id with the given attributes.
std::vector<uint8_t> response(const std::vector<std::vector<uint8_t>>& attributes, const StunTransaction& id = ID) {
    // The body is put together first because the header carries its length.
    std::vector<uint8_t> body;
    for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
    // Type 0x0101, the length with its high byte first, then the magic cookie. The length leaves
    // out the 20 header bytes: one attribute of 12 bytes gives 0x00, 0x0C.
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
// This address is not XOR-ed: port 0x2228 is 8744 as it stands. In XOR_MAPPED the port 0xBD52 has
// to be XOR-ed with 0x2112 to give 0x9C40, which is 40000.
const std::vector<uint8_t> OTHER = {0x80, 0x2c, 0x00, 0x08, 0x00, 0x01, 0x22, 0x28, 203, 0, 113, 2};
const std::vector<uint8_t> ORIGIN = {0x80, 0x2b, 0x00, 0x08, 0x00, 0x01, 0x22, 0x27, 203, 0, 113, 1};
// The length 3 covers "abc" but not the zero byte that pads the value to a multiple of four.
const std::vector<uint8_t> SOFTWARE = {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00};

TEST(StunProbeTest, RequestIsABindingOfTheTransaction) {
    const auto r = stunBindingRequest(ID);
    // A bare header: no attributes follow, so its length field is zero. The comparisons below need
    // the 20 bytes to be there.
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 8),
              (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_TRUE(std::equal(ID.begin(), ID.end(), r.begin() + 8));
}

TEST(StunProbeTest, ResponsesThatParse) {
    struct Case {
        std::vector<std::vector<uint8_t>> attributes;
        StunAddress mapped, other, origin;
        const char* why;
    };
    // In the third row MAPPED comes first, so a parser that kept the first address would fail. In
    // the last, one that forgot the padding of SOFTWARE would read the next attribute a byte too
    // early.
    const Case cases[] = {
        {{XOR_MAPPED}, {"203.0.113.10", 40000}, {}, {}, "XOR-MAPPED-ADDRESS alone"},
        {{MAPPED}, {"198.51.100.7", 3478}, {}, {}, "only the old MAPPED-ADDRESS"},
        {{MAPPED, XOR_MAPPED}, {"203.0.113.10", 40000}, {}, {}, "the XOR form wins"},
        {{SOFTWARE, XOR_MAPPED, ORIGIN, OTHER},
         {"203.0.113.10", 40000}, {"203.0.113.2", 8744}, {"203.0.113.1", 8743}, "padded attribute first"},
    };
    for (const auto& c : cases) {
        const auto m = response(c.attributes);
        // A new answer for each case, so addresses that the response lacks compare equal to the
        // empty ones.
        StunAnswer a;
        std::string why;
        ASSERT_TRUE(parseStunResponse(m.data(), m.size(), ID, a, why)) << c.why << ": " << why;
        EXPECT_EQ(a.mapped, c.mapped) << c.why;
        EXPECT_EQ(a.other, c.other) << c.why;
        EXPECT_EQ(a.responseOrigin, c.origin) << c.why;
    }
}

TEST(StunProbeTest, ResponsesThatDoNot) {
    auto withByte = [](std::vector<uint8_t> m, size_t at, uint8_t value) {
        m[at] = value;
        return m;
    };
    const auto good = response({XOR_MAPPED});
    auto truncated = good;
    // The header still announces 12 bytes of body while 8 are left.
    truncated.resize(good.size() - 4);
    // The attribute claims 0x40, or 64, bytes and has 8. The header's length is right, so the
    // check of the attribute itself has to catch it.
    auto overlong = response({{0x00, 0x20, 0x00, 0x40, 0x00, 0x01, 0, 0, 0, 0, 0, 0}});
    const StunTransaction other = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    const struct {
        std::vector<uint8_t> message;
        // Each message has one defect. The IPv6 attribute is well formed, with 20 bytes for
        // family, port and address, and is refused only because no IPv4 address comes with it.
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
        EXPECT_FALSE(why.empty()) << c.why;
    }
}

}  // namespace
