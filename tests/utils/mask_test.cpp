/*
 * Checks that maskSecrets replaces the values of secret members with "***", at the top level, in
 * nested objects and inside arrays, and that logText turns a value into one line of text without
 * them. A table of JSON texts drives the main test; the later tests look at member order, at the
 * finished log text and at a string that is not valid UTF-8.
 */
#include "utils/mask.h"

#include <gtest/gtest.h>

#include "utils/log.h"

namespace {

using json = nlohmann::ordered_json;

struct MaskCase {
    const char* name;
    const char* input;
    const char* expected;
};

// Member names decide, not string values: "password" as an array element or a lone scalar stays. A
// match replaces the whole value, so {"a":1} becomes "***", while null stays null. "key" and
// "secret" match anywhere in a name in any case, which is why "monkey" is masked; "password" must
// match exactly, so "Password" stays.
const MaskCase MASK_CASES[] = {
    {"top level, every type masked",
     R"({"username":"ann","password":"pw","encrypted":12,"token":{"a":1},"auth_token":[1,2]})",
     R"({"username":"ann","password":"***","encrypted":"***","token":"***","auth_token":"***"})"},
    {"nested object",
     R"({"data":{"user":{"token":"abc","name":"ann"}},"error":false})",
     R"({"data":{"user":{"token":"***","name":"ann"}},"error":false})"},
    {"objects inside arrays at depth",
     R"({"VPNUser":[{"auth_token":"t1","VC_id":7},[{"password":"deep"}]],"n":[1,"password"]})",
     R"({"VPNUser":[{"auth_token":"***","VC_id":7},[{"password":"***"}]],"n":[1,"password"]})"},
    {"top-level array", R"([{"encrypted":"x"},"token"])", R"([{"encrypted":"***"},"token"])"},
    {"null values stay", R"({"password":null,"token":null,"x":{"auth_token":null}})",
     R"({"password":null,"token":null,"x":{"auth_token":null}})"},
    {"near names stay", R"({"Password":"a","passwords":"b","tokens":"c","ufrag":"d","user":"e"})",
     R"({"Password":"a","passwords":"b","tokens":"c","ufrag":"d","user":"e"})"},
    {"tunnel key and every key or secret member, any case, any depth",
     R"({"data":{"tlsCrypt":"-----BEGIN OpenVPN Static key V1-----","privateKey":"k","KEY":1,"apiSecret":"s",)"
     R"("list":[{"Secret":{"x":1},"keyText":"t","monkey":"m"}],"tlsCryptNote":"n","Protocol":"udp"}})",
     R"({"data":{"tlsCrypt":"***","privateKey":"***","KEY":"***","apiSecret":"***",)"
     R"("list":[{"Secret":"***","keyText":"***","monkey":"***"}],"tlsCryptNote":"n","Protocol":"udp"}})"},
    {"scalars pass through", R"("password")", R"("password")"},
};

TEST(MaskSecrets, MasksEveryPlaceASecretCanHide) {
    for (const auto& c : MASK_CASES) {
        SCOPED_TRACE(c.name);
        json input = json::parse(c.input);
        json before = input;
        // Both sides are dumped, so blanks in the table's text do not count but member order does.
        EXPECT_EQ(maskSecrets(input).dump(), json::parse(c.expected).dump());
        EXPECT_EQ(input, before) << "the caller's value must stay intact";
    }
}

TEST(MaskSecrets, KeepsMemberOrder) {
    json input = json::parse(R"({"z":1,"password":"p","a":2})");
    EXPECT_EQ(maskSecrets(input).dump(), R"({"z":1,"password":"***","a":2})");
}

TEST(MaskSecrets, LogTextMasksJsonOnOneLine) {
    json body = json::parse(R"({"username":"ann","password":"secret","nested":{"list":[{"token":"t"}]}})");
    std::string text = logText(body);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("ann"), std::string::npos);
    EXPECT_NE(text.find(R"("token":"***")"), std::string::npos);
}

TEST(MaskSecrets, LogTextSurvivesInvalidUtf8) {
    // A 0xff byte is never valid UTF-8, and the library's dump() throws on it unless told to
    // replace or ignore such bytes.
    json value = {{"name", std::string("bad\xff")}};
    EXPECT_NO_THROW(logText(value));
}

}  // namespace
