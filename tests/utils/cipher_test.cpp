/*
 * Exercises AESStringCipher against itself and against the openssl command line, using a settings
 * file that gives each environment its own key. A cipher text is Base64 over a 16-byte vector
 * followed by AES-256-CBC blocks, and many cases take that layout apart and rebuild it. The
 * fixture writes the settings, points the environment variable at them and resets the settings
 * state before and after each test. A test that rewrites the file must reset again before it
 * builds a cipher.
 */
#include "utils/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "utils/base64.h"
#include "utils/failure.h"
#include "utils/settings.h"

using namespace testsupport;

namespace {

// Key texts of the documented lengths (30, 30, 29): each environment its own.
const std::string PRODUCTION_KEY = "Prod-key-text-for-tests-0001!!";
const std::string QA_KEY = "QA-key-text-used-in-the-tests!";
const std::string DEVELOPMENT_KEY = "Dev-key-text-used-in-tests-29";

std::string hex(const std::string& bytes) {
    static const char D[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps both table indexes within 0 to 15; a negative char shifted right
    // would index before the table.
    for (unsigned char c : bytes) out += {D[c >> 4], D[c & 15]};
    return out;
}

std::string sha256(const std::string& text) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    // The length is passed on because the digest is raw binary and may contain zero bytes, at
    // which a plain C string would end.
    return std::string(reinterpret_cast<char*>(md), len);
}

class CipherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the installation settings are read only when root's: needs root";
        ASSERT_EQ(PRODUCTION_KEY.size(), 30u);
        ASSERT_EQ(QA_KEY.size(), 30u);
        ASSERT_EQ(DEVELOPMENT_KEY.size(), 29u);
        std::string settings = tmp / "settings.json";
        writeFile(settings, R"({"applicationToken": "t", "secretKeys": {"production": ")" + PRODUCTION_KEY +
                                R"(", "QA": ")" + QA_KEY + R"(", "development": ")" + DEVELOPMENT_KEY + "\"}}");
        // writeFile without a mode creates the file as 0644 less the umask, so the mode is
        // narrowed here. Later rewrites of the same file keep 0600.
        chmod(settings.c_str(), 0600);
        setenv("VORLAN_SASE_SETTINGS", settings.c_str(), 1);
        resetSettingsForTests();
    }
    void TearDown() override {
        unsetenv("VORLAN_SASE_SETTINGS");
        resetSettingsForTests();
    }

    // Runs the openssl command line on in, returning its output file's bytes.
    std::string opensslEnc(const std::string& flags, const std::string& in) {
        writeFile(tmp / "in", in);
        std::string cmd = "openssl enc -aes-256-cbc " + flags + " -in " + (tmp / "in") + " -out " + (tmp / "out");
        // A failed command gives an empty string, which then fails the caller's size check or
        // comparison instead of passing on output left by an earlier call.
        if (std::system(cmd.c_str()) != 0) return "";
        return readFile(tmp / "out");
    }

    TempDir tmp;
};

TEST_F(CipherTest, LengthFollowsTheBlockCount) {
    AESStringCipher cipher("QA");
    for (size_t n = 0; n < 64; ++n) {
        std::string text(n, 'x');
        // Padding adds 1 to 16 bytes, so a full block gains another. For n = 15 that is 16 + 16
        // for the vector = 32 bytes, or 44 characters; for n = 16 it is 32 + 16 = 48 bytes, or 64
        // characters.
        size_t expected = n < 16 ? 44 : n < 32 ? 64 : n < 48 ? 88 : 108;
        std::string c = cipher.encrypt(text);
        EXPECT_EQ(c.size(), expected) << n;
        EXPECT_EQ(c.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(cipher.decrypt(c), text) << n;
    }
}

TEST_F(CipherTest, EveryEncryptionHasItsOwnVector) {
    AESStringCipher cipher("production");
    std::string a = cipher.encrypt("same text"), b = cipher.encrypt("same text");
    EXPECT_NE(a, b);
    // The first 16 decoded bytes are the vector itself, so this shows that the vector differs and
    // not merely the blocks after it.
    EXPECT_NE(base64Decode(a)->substr(0, 16), base64Decode(b)->substr(0, 16));
    EXPECT_EQ(cipher.decrypt(a), "same text");
    EXPECT_EQ(cipher.decrypt(b), "same text");
}

TEST_F(CipherTest, NonAsciiTextRoundTrips) {
    AESStringCipher cipher("development");
    // The last text ends in byte 0x01, which would itself pass as padding; it survives because
    // real padding is added after it and only that is removed.
    for (std::string text : {"pässwörd", "пароль", "密码🔑", "\t\n \x01"}) EXPECT_EQ(cipher.decrypt(cipher.encrypt(text)), text);
}

TEST_F(CipherTest, CustomSharesTheQaKeyAndProductionDoesNot) {
    AESStringCipher qa("QA"), custom("custom"), production("production");
    const std::string text = "secret password";
    EXPECT_EQ(custom.decrypt(qa.encrypt(text)), text);
    EXPECT_EQ(qa.decrypt(custom.encrypt(text)), text);
    // A wrong key usually fails the padding check, but now and then random bytes end in valid
    // padding. Either a CipherError or a different text is therefore accepted, over 20 fresh
    // vectors.
    for (int i = 0; i < 20; ++i) {
        try {
            EXPECT_NE(production.decrypt(qa.encrypt(text)), text);
        } catch (const CipherError&) {
        }
    }
}

TEST_F(CipherTest, CustomUsesItsOwnKeyWhenTheSettingsGiveOne) {
    std::string settings = tmp / "settings.json";
    writeFile(settings, R"({"secretKeys": {"QA": ")" + QA_KEY + R"(", "custom": "a-private-cloud-key-text-30chr"}})");
    // Without this reset the cipher could still work from settings read before the rewrite.
    resetSettingsForTests();
    const std::string c = AESStringCipher("custom").encrypt("x");
    EXPECT_EQ(AESStringCipher::fromKeyText("a-private-cloud-key-text-30chr").decrypt(c), "x");
    EXPECT_THROW(AESStringCipher("QA").decrypt(c), CipherError);
}

TEST_F(CipherTest, KeyIsTheSha256OfTheKeyText) {
    const std::string c = AESStringCipher("QA").encrypt("abc");
    EXPECT_EQ(AESStringCipher::fromKeyText(QA_KEY).decrypt(c), "abc");
}

TEST_F(CipherTest, UnknownEnvironmentIsAFailureNotAnEndOfRun) {
    EXPECT_THROW(AESStringCipher("staging"), Failure);
    // Environment names are case-sensitive: "QA" exists, "qa" does not.
    EXPECT_THROW(AESStringCipher("qa"), Failure);
}

TEST_F(CipherTest, LineEndingsAfterTheTextAreSkipped) {
    AESStringCipher cipher("QA");
    const std::string c = cipher.encrypt("token");
    EXPECT_EQ(cipher.decrypt(c + "\n"), "token");
    EXPECT_EQ(cipher.decrypt(c + "\r\n"), "token");
}

TEST_F(CipherTest, MalformedCipherTextsAllFailTheSameWay) {
    AESStringCipher cipher("QA");
    // The text has 22 bytes, so raw is 16 + 32 = 48 bytes. Cut after 32, it decrypts to "a text of
    // twenty", whose last byte "y" is 121 and so no possible padding length.
    const std::string good = cipher.encrypt("a text of twenty bytes");  // two blocks
    const std::string raw = *base64Decode(good);
    const std::string cases[] = {
        "",
        base64Encode(raw.substr(0, 16)),           // the vector alone
        good.substr(0, good.size() - 1),           // one character cut off
        base64Encode(raw.substr(0, 15)),           // shorter than a vector
        base64Encode(raw.substr(0, 16 + 15)),      // a partial block
        base64Encode(raw + "0123456789"),          // a partial trailing block
        good.substr(0, 10) + "\xc3\xa9" + good.substr(10),  // non-ASCII inside
        "not base64 at all!",
        base64Encode(raw.substr(0, 32)),           // first block only: wrong padding
        cipher.encrypt("\xff\xfe invalid UTF-8"),  // padding fine, text not UTF-8
    };
    for (const auto& c : cases) EXPECT_THROW(cipher.decrypt(c), CipherError) << c;
}

TEST_F(CipherTest, PaddingIsCheckedByteForByte) {
    // Blocks encrypted without padding by the openssl command line, so that the
    // last block's padding is ours to choose.
    const std::string key = hex(sha256(QA_KEY)), iv(16, '\x07');
    AESStringCipher cipher("QA");
    // The last byte gives the padding length, 1 to 16, and that many bytes must all equal it. 0x02
    // 0x02 leaves 14 letters and sixteen 0x10 leave an empty text. Zero and 0x11 (17) are out of
    // range, and 0x01 0x03 0x03 claims three bytes of which only two match.
    struct Case {
        std::string clear;
        bool ok;
    } cases[] = {
        {std::string(14, 'a') + "\x02\x02", true},
        {std::string(16, '\x10'), true},
        {std::string(15, 'a') + std::string(1, '\0'), false},
        {std::string(15, 'a') + "\x11", false},
        {std::string(13, 'a') + "\x01\x03\x03", false},
    };
    for (const auto& c : cases) {
        std::string body = opensslEnc("-nopad -K " + key + " -iv " + hex(iv), c.clear);
        // With -nopad one clear block gives exactly one cipher block; the check also stops the
        // test when the command failed and returned nothing.
        ASSERT_EQ(body.size(), 16u);
        const std::string text = base64Encode(iv + body);
        if (c.ok) {
            // back() is the padding length: for 0x02 the first 16 - 2 = 14 bytes remain.
            EXPECT_EQ(cipher.decrypt(text), c.clear.substr(0, 16 - c.clear.back()));
        } else {
            EXPECT_THROW(cipher.decrypt(text), CipherError) << hex(c.clear);
        }
    }
}

TEST_F(CipherTest, InteroperatesWithTheOpensslCommandLine) {
    const std::string key = hex(sha256(QA_KEY));
    AESStringCipher cipher("QA");
    const std::string text = "Interop: 16+ bytes, ünïcödé";

    const std::string raw = *base64Decode(cipher.encrypt(text));
    // The command line takes the vector as a hex option and not from its input, so the first 16
    // bytes are split off. The text is 31 bytes in UTF-8, which leaves one byte of padding for
    // openssl to remove.
    EXPECT_EQ(opensslEnc("-d -K " + key + " -iv " + hex(raw.substr(0, 16)), raw.substr(16)), text);

    const std::string iv = "0123456789abcdef";
    // Without -nopad openssl adds the padding itself, so this direction checks that decrypt
    // accepts padding made elsewhere.
    const std::string body = opensslEnc("-K " + key + " -iv " + hex(iv), text);
    EXPECT_EQ(cipher.decrypt(base64Encode(iv + body)), text);
}

TEST(Sha512Hex, IsTheLowercaseHexDigestOfTheUtf8Bytes) {
    EXPECT_EQ(sha512Hex("abc"),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    // 64 digest bytes make 128 hex digits, whatever the length of the input.
    EXPECT_EQ(sha512Hex("pässwörd").size(), 128u);
    EXPECT_NE(sha512Hex("pässwörd"), sha512Hex("passwörd"));
}

}  // namespace
