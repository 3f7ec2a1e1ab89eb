/*
 * Holds the Base64 functions to fixed vectors, to round trips over every byte value, and to a
 * table of noisy or broken texts. The byte-level decoder reports bad input as an empty optional,
 * while the text-level base64ToStr throws Failure. The tests share only the constant vectors, so
 * they can run in any order.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

#include "utils/failure.h"

namespace {

struct Vector {
    std::string bytes, text;
};

// RFC 4648 section 10, plus bytes that use "+" and "/".
const Vector VECTORS[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    for (const auto& v : VECTORS) {
        EXPECT_EQ(base64Encode(v.bytes), v.text);
        // Comparing with a filled optional keeps the first vector strict: empty text must decode
        // to an empty string, not to nullopt.
        EXPECT_EQ(base64Decode(v.text), std::optional<std::string>(v.bytes)) << v.text;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Dropping 0, 1 or 2 leading bytes leaves 256, 255 or 254, which are 1, 0 and 2 modulo 3, so
    // endings with two, no and one padding character are all covered.
    for (size_t cut = 0; cut < 3; ++cut) {
        std::string bytes = all.substr(cut);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), std::optional<std::string>(bytes));
    }
}

TEST(Base64, DecodeSkipsNoiseButRequiresWholePaddedGroups) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"Zm9v\n", "foo"},           // trailing line feed
        {"Zm9v\r\n", "foo"},
        {" Zm 9v\tYg==\n", "foob"},  // blanks anywhere
        {"Zm9v!YmFy", "foobar"},     // other ASCII punctuation
        {"Zm9", std::nullopt},       // incomplete group
        {"Zg", std::nullopt},        // padding missing
        {"Zg=", std::nullopt},
        {"Z===", std::nullopt},      // too much padding
        {"Zg==Zm9v", std::nullopt},  // padding in the middle
        {"Zm=v", std::nullopt},
        {"Zm9v\xc3\xa9", std::nullopt},  // non-ASCII character
        {"\xff", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, TextConversionsUseUtf8) {
    const std::string text = "Grüße, 東京 😀";
    EXPECT_EQ(strToBase64(text), "R3LDvMOfZSwg5p2x5LqsIPCfmIA=");
    EXPECT_EQ(base64ToStr(strToBase64(text)), text);
    // The same text gives nullopt from base64Decode in the table above; here it has to surface as
    // an exception.
    EXPECT_THROW(base64ToStr("Zm9"), Failure);
    EXPECT_THROW(base64ToStr(base64Encode("\xff\xfe")), Failure);  // not UTF-8
}

}  // namespace
