// The login dialogue's retry policy, with the gateway answering from a table
// and the prompts from a script: how many tries each mode makes after each
// kind of refusal, what the user is told, and what becomes of rememberMe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/gateway/gateway.h"
#include "client/gateway/login.h"
#include "client/store/config.h"
#include "client/store/credentials.h"
#include "client/store/paths.h"
#include "support/capture.h"
#include "support/fake_gateway_transport.h"
#include "support/files.h"
#include "support/scripted_prompts.h"
#include "utils/settings.h"
#include "utils/user.h"

namespace {

using testsupport::FakeGatewayTransport;

// The routes serve twice, as the keys under which the scripted answers are filed and as those by
// which the tries are counted.
const char* LOGIN = "account/login-sase-user";
const char* TWO_FACTOR = "account/validate2FAToken";

const std::string ACCEPTED =
    R"({"error": false, "data": {"auth_token": "t1", "VPNUser": [], "VPNGuestUsers": []}})";
// Differs from ACCEPTED by two_factor_auth alone, which is what sends the dialogue on to the code
// route.
const std::string ACCEPTED_2FA =
    R"({"error": false, "data": {"auth_token": "t1", "two_factor_auth": true, "VPNUser": [], "VPNGuestUsers": []}})";
// The message is pasted into the JSON unescaped, so it must contain no quote or backslash.
std::string refusal(const std::string& message) {
    return R"({"error": true, "data": {"message": ")" + message + R"("}})";
}
const std::string CODE_ACCEPTED = R"({"error": false, "data": {"auth_token": "t2"}})";
const std::string CODE_REFUSED = refusal("Invalid Token");

// The modes differ in where the credentials come from: the arguments, the remembered file, or the
// prompts.
enum class Mode { Explicit, Remembered, Interactive };

struct Case {
    const char* name;
    Mode mode;
    std::vector<std::string> loginAnswers, codeAnswers;
    std::vector<std::string> typed;  // the prompts' answers, in order
    bool loggedIn;
    size_t logins, codes;            // the tries at each route
    std::vector<std::string> said;   // lines the user sees, in this order
    bool rememberMe;                 // afterwards
};

// The table copies the strings above, so it must stay below them: dynamic initialisation within a
// file runs in order of definition. Interactive scripts begin with one answer given before the
// first user name, then hold a name and a password for each try; a wrong code repeats neither. The
// closing y or n is asked for only after a successful login and becomes rememberMe. With
// remembered credentials, a refused password clears rememberMe, while a locked account leaves it
// set.
const Case CASES[] = {
    {"explicit, accepted", Mode::Explicit, {ACCEPTED}, {}, {}, true, 1, 0, {}, true},
    {"explicit, wrong password: no second try", Mode::Explicit, {refusal("Invalid email or password")}, {}, {},
     false, 1, 0, {"ERROR!! Invalid email or password"}, true},
    {"explicit, wrong code three times", Mode::Explicit, {ACCEPTED_2FA}, {CODE_REFUSED, CODE_REFUSED, CODE_REFUSED},
     {"111111", "222222", "333333"}, false, 1, 3,
     {"Invalid two factor verification code! Try again ...", "Invalid two factor verification code! Try again ...",
      "Invalid two factor verification code! Exiting ..."},
     true},
    {"explicit, right code at the second try", Mode::Explicit, {ACCEPTED_2FA}, {CODE_REFUSED, CODE_ACCEPTED},
     {"111111", "222222"}, true, 1, 2, {"Invalid two factor verification code! Try again ..."}, true},
    {"remembered, accepted", Mode::Remembered, {ACCEPTED}, {}, {}, true, 1, 0, {}, true},
    {"remembered, password changed: no longer remembered", Mode::Remembered,
     {refusal("Invalid email or password")}, {}, {}, false, 1, 0,
     {"Invalid email or password", "Failed to authenticate user with saved credentials! Exiting ..."}, false},
    {"remembered, other refusal: stays remembered", Mode::Remembered, {refusal("Account locked")}, {}, {}, false,
     1, 0, {"ERROR!! Account locked"}, true},
    {"interactive, third try accepted", Mode::Interactive,
     {refusal("Invalid email or password"), refusal("Invalid email or password"), ACCEPTED}, {},
     {"n", "alice", "pw1", "alice", "pw2", "alice", "pw3", "y"}, true, 3, 0,
     {"Invalid email or password", "Invalid email or password"}, true},
    {"interactive, three refusals", Mode::Interactive,
     {refusal("Invalid email or password"), refusal("Invalid email or password"),
      refusal("Invalid email or password")},
     {}, {"n", "alice", "pw1", "alice", "pw2", "alice", "pw3"}, false, 3, 0,
     {"Invalid email or password", "Invalid email or password", "Failed to authenticate user! Exiting ..."}, true},
    {"interactive, wrong code asks for the code only", Mode::Interactive, {ACCEPTED_2FA},
     {CODE_REFUSED, CODE_ACCEPTED}, {"n", "alice", "pw1", "111111", "222222", "n"}, true, 1, 2,
     {"Invalid two factor verification code! Try again ..."}, false},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its reports;
// without it a Case would appear as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LoginDialogueTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // The skip leaves SetUp at once and the test body is not run, but TearDown still is, so
        // TearDown must cope with a half-made fixture.
        if (geteuid() != 0) GTEST_SKIP() << "the installation settings are read only when root's: needs root";
        USER = "root";
        // The paths lie under the test's temporary directory, which keeps the files made here out
        // of root's own home.
        USER_HOME = home_.path();
        CONFIG_PATH = USER_HOME + "/.config/vorlan-sase/";
        STATE_PATH = USER_HOME + "/state/";
        initClientPaths();
        // An ofstream creates no directories and reports nothing by itself when it can't open its
        // file, so both directories must exist before the configuration is written.
        std::filesystem::create_directories(CONFIG_PATH);
        std::filesystem::create_directories(STATE_PATH);
        const std::string settings = home_.path() + "/settings.json";
        // The unnamed stream is destroyed at the end of the statement, so the text is on file
        // before the mode is changed and before anything reads it.
        std::ofstream(settings) << R"({"applicationToken": "app", "secretKeys": {"QA": "a key text of thirty characters"}})";
        ::chmod(settings.c_str(), 0600);
        ::chmod(home_.path().c_str(), 0700);
        setenv("VORLAN_SASE_SETTINGS", settings.c_str(), 1);
        // The reset follows the change of the variable, here as in TearDown, so that the next use
        // of the settings starts from the new value.
        resetSettingsForTests();
        // rememberMe starts as true: a case that expects false shows that the dialogue changed it,
        // and a failed login that expects true shows that it was left alone.
        std::ofstream(CONFIG_FILE) << R"({"env": "QA", "rememberMe": true, "connectTo": {},
            "QA": {"cloudapi": {"proto": "https://", "server": "gw.test", "port": "443"}}})";
    }
    void TearDown() override {
        unsetenv("VORLAN_SASE_SETTINGS");
        resetSettingsForTests();
    }

    // The remembered credentials file, as a connect with -r leaves it.
    void remember() {
        Credentials c;
        c.useEnvironment("QA");
        c.setTyped("alice", "secret");
        // Written under the MAC of the same NETWORK that the dialogue is given later.
        c.writeRemembered(NETWORK.activeNetworkMAC);
    }

    testsupport::TempDir home_;
    const NetworkIdentity NETWORK{"02:00:00:00:00:01", "10.0.0.2"};
};

TEST_P(LoginDialogueTest, TriesSaysAndRemembersAsItsModeWants) {
    const Case& c = GetParam();
    // The remembered file has to be in place before the credentials are opened and read below.
    if (c.mode == Mode::Remembered) remember();
    ConfigFile config;
    config.load("");
    Credentials credentials;
    credentials.useEnvironment("QA");
    credentials.open();
    if (c.mode == Mode::Remembered) credentials.readRemembered();
    FakeGatewayTransport transport;
    transport.answer(LOGIN, c.loginAnswers);
    transport.answer(TWO_FACTOR, c.codeAnswers);
    GatewayClient gateway(config, transport);
    Args args;
    args.connect = true;
    if (c.mode == Mode::Explicit) {
        // The capital letter is deliberate input for the last check, which expects "alice" in the
        // request.
        args.username = "Alice";
        args.password = "secret";
        args.remember = true;
    }
    testsupport::ScriptedPrompts prompts(c.typed);
    testsupport::StdoutCapture out;
    const bool loggedIn = LoginDialogue(config, credentials, gateway, NETWORK).run(args);
    // The captured text is taken before the first expectation, so the test's own failure messages
    // can't be mistaken for the dialogue's output.
    const std::string said = out.finish();

    EXPECT_EQ(loggedIn, c.loggedIn);
    EXPECT_EQ(transport.count(LOGIN), c.logins);
    EXPECT_EQ(transport.count(TWO_FACTOR), c.codes);
    EXPECT_EQ(prompts.left(), 0u) << "answers the dialogue did not ask for";
    // Each search starts behind the previous hit, so a line listed twice must also be printed
    // twice. Text between the expected lines is not checked.
    size_t from = 0;
    for (const auto& line : c.said) {
        const size_t at = said.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << said;
        from = at + line.size();
    }
    EXPECT_EQ(config.values()["rememberMe"], c.rememberMe);
    // Every login try names the user in lower case, whatever was typed.
    for (const auto& s : transport.sent())
        if (s.route == LOGIN) {
            EXPECT_EQ(s.body["username"], "alice");
        }
}

INSTANTIATE_TEST_SUITE_P(Table, LoginDialogueTest, testing::ValuesIn(CASES), [](const auto& info) {
    std::string name;
    // Test names may hold only letters, digits and underscores: "explicit, accepted" becomes
    // explicit__accepted. Two cases that differ only in punctuation would collide. The cast is
    // needed because isalnum is undefined for negative char values.
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

}  // namespace
