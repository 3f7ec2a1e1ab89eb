/*
 * Feeds remembered-login texts to parseRememberedCredentials and checks the name, password and
 * hash that come out, together with the warnings that reach the log. The fixture points the global
 * log paths at a temporary directory once for the whole suite, and logDuring cuts out what a
 * single call wrote there. Because of that log setup the cases need root and skip without it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/store/credentials.h"
#include "utils/log.h"
#include "utils/user.h"

namespace {

// Sends the log file into a temporary cache directory with every DEBUG line on.
class RememberedCredentialsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;  // every case skips: the log setup hands files over
        char dir[] = "/tmp/vsase-creds-XXXXXX";
        // mkdtemp writes the final name over the X characters, so dir has to be a writable array.
        // The path globals are filled in before the logger is created.
        home_ = mkdtemp(dir);
        USER = "root";
        USER_HOME = home_;
        CACHE_PATH = home_ + "/.cache/vorlan-sase/";
        LOG_PATH = CACHE_PATH + "log/";
        trelLogger logger;
        trelLogger::levelSwitch("f");
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the log setup hands files over and needs root";
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    // Log lines written while fn runs.
    template <typename F>
    std::string logDuring(F fn) {
        // Only the length of the earlier text matters: the log grows at its end, so whatever lies
        // beyond that length was written by fn.
        std::string before = readLog();
        fn();
        return readLog().substr(before.size());
    }
    static std::string readLog() {
        std::ifstream in(LOG_PATH + "vorlan-sase.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::string home_;
};
std::string RememberedCredentialsTest::home_;

const char* MALFORMED = "File /x/.creds malformed or empty.";
const char* OLD_STYLE = "Username does not contain device MAC. Old style overloading detected!";
const char* NOT_OVERLOADED = "username not overloaded with MAC address, kid mode and hostname.";
const char* OLD_PASSWORD = "Old style password hash encountered, ignoring saved password.";

struct Case {
    std::string userWord;  // "" means: use the content field as it is
    std::string content;
    std::string username;
    bool decrypts;
    // Texts that must occur in the log; an empty list demands instead that no WARNING occurs.
    std::vector<const char*> logged;
};

TEST_F(RememberedCredentialsTest, TableOfFileForms) {
    AESStringCipher cipher = AESStringCipher::fromKeyText("a key text of thirty characters");
    AESStringCipher other = AESStringCipher::fromKeyText("another key text, not the same");
    const std::string good = cipher.encrypt("pässword 1");
    // The same password under another key: a well-formed word that cipher still cannot decrypt.
    const std::string foreign = other.encrypt("pässword 1");
    // "Alice0123456789AB" loses twelve characters and is put in lower case; "alice" keeps its e,
    // itself a hex digit. "abc123", shorter than twelve, leaves an empty name but still yields the
    // password. The content has to hold exactly two words: blank lines and indents around them do
    // not count, while one word or four are malformed.
    const Case cases[] = {
        {"Alice0123456789AB", "", "alice", true, {}},
        {"\u00c9LODIE@Example.com0123456789ab", "", "\u00e9lodie@example.com", true, {}},
        {"\u0411\u041e\u0420\u0418\u0421:host", "", "\u0431\u043e\u0440\u0438\u0441", true, {OLD_STYLE, NOT_OVERLOADED}},
        {"bob@example.com", "", "bob@example.com", true, {OLD_STYLE, NOT_OVERLOADED}},
        {"Carol0123456789abc:laptop", "", "carol", true, {OLD_STYLE}},
        {"dave:host", "", "dave", true, {OLD_STYLE, NOT_OVERLOADED}},
        {"abc123", "", "", true, {}},
        {"", "only-one-word\n", "", false, {MALFORMED}},
        {"", "", "", false, {MALFORMED}},
        {"", "user name 0123456789ab\n" + good + "\n", "", false, {MALFORMED}},
        {"", "\n  erin0123456789ab  \n\n  " + good + "  \n", "erin", true, {}},
        {"", "frank0123456789ab\n" + foreign + "\n", "", false, {OLD_PASSWORD}},
    };
    for (const Case& c : cases) {
        std::string content = c.userWord.empty() ? c.content : c.userWord + "\n" + good + "\n";
        RememberedCredentials r;
        std::string logged = logDuring([&] { r = parseRememberedCredentials(content, cipher, "/x/.creds"); });
        SCOPED_TRACE(content);
        EXPECT_EQ(r.username, c.username);
        EXPECT_EQ(r.password, c.decrypts ? "pässword 1" : "");
        // SHA-512 has 512 bits, four to a hex digit, which makes 128 characters.
        EXPECT_EQ(r.hashed.size(), c.decrypts ? 128u : 0u);
        for (const char* line : c.logged) EXPECT_NE(logged.find(line), std::string::npos) << line;
        // Where lines are listed, further ones in the log are tolerated; only an empty list rules
        // warnings out.
        if (c.logged.empty()) {
            EXPECT_EQ(logged.find("WARNING"), std::string::npos) << logged;
        }
    }
}

// The second word is kept as it was read although it could not be decrypted, while the name is
// given up along with the password.
TEST_F(RememberedCredentialsTest, UndecipherableWordStaysInEncrypted) {
    AESStringCipher cipher = AESStringCipher::fromKeyText("a key text of thirty characters");
    RememberedCredentials r = parseRememberedCredentials("zoe0123456789ab\nnot-base64!!\n", cipher, "/x/.creds");
    EXPECT_EQ(r.encrypted, "not-base64!!");
    EXPECT_EQ(r.username, "");
    EXPECT_EQ(r.password, "");
}

TEST_F(RememberedCredentialsTest, HashedIsSha512OfPassword) {
    AESStringCipher cipher = AESStringCipher::fromKeyText("a key text of thirty characters");
    RememberedCredentials r =
        parseRememberedCredentials("amy0123456789ab " + cipher.encrypt("abc"), cipher, "/x/.creds");
    // The published digest of "abc", in lower-case hex. The two words are separated by a blank
    // here, which serves as well as a line feed.
    EXPECT_EQ(r.hashed,
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

}  // namespace
