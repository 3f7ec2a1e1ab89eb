/*
 * Checks which user name getUser settles on for a given environment, how loadSupportLibrary fails
 * for a user without an account, what accountNamed looks up, and which names isPlainFileName
 * accepts. Code that depends on the session, standard input or environment runs through
 * runInChild, so the test process keeps its own; the child reports back through its exit status
 * and printed text. Several expected names come from this machine's account database, so the tests
 * assume no fixed user.
 */
#include "utils/user.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "support/accounts.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/files.h"
#include "utils/failure.h"
#include "utils/console.h"

namespace {

using testsupport::runInChild;

// Differs from the 0 and 1 that the child bodies return, so a caught Failure can be told from a
// normal return.
constexpr int GOT_FAILURE = 3;

// getUser run the way the program runs outside a login session: a new session
// without a controlling terminal, standard input not a terminal, and exactly
// the given environment.
testsupport::ChildOutcome getUserOutsideSession(const std::map<std::string, std::string>& env) {
    return runInChild([&] {
        // A forked child is no process group leader, which setsid requires. Standard input is
        // replaced as well, because getlogin may find a name through the terminal there.
        setsid();
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        // Without this, a USER or SUDO_USER inherited from whoever runs the tests could decide the
        // result.
        clearenv();
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        try {
            print(getUser());
            return 0;
        } catch (const Failure& failure) {
            print(failure.what());
            return GOT_FAILURE;
        }
    });
}

class GetUser : public ::testing::Test {
protected:
    // The rows expect answers from the environment, which a login name would override. The probe
    // must prepare its child the same way as getUserOutsideSession, or it would judge a different
    // situation.
    void SetUp() override {
        auto probe = runInChild([] {
            setsid();
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, STDIN_FILENO);
            return getlogin() == nullptr ? 0 : 1;
        });
        if (probe.status != 0) GTEST_SKIP() << "this machine reports a login name even without a session";
    }
};

// Returns a copy, since the next getpwuid call may overwrite the entry; an id without an account
// gives an empty name.
std::string nameOfUid(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    return pw ? pw->pw_name : "";
}

// Counts up to the first id without an account: with 47000 and 47001 taken, it returns 47002.
uid_t unusedUid() {
    uid_t uid = 47000;
    while (getpwuid(uid)) ++uid;
    return uid;
}

TEST_F(GetUser, FollowsTheOrderOfTheSources) {
    auto account = testsupport::accountWithOwnGroup();
    ASSERT_TRUE(account.has_value());
    const std::string uid = std::to_string(account->uid);
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string expected;
        bool asRoot = false;  // holds for a run of root's only: USER=root, sudo's and pkexec's variables believed
    };
    // Competing sources hold different names, so a wrong order shows. In "sudo before pkexec",
    // PKEXEC_UID leads to account->name, yet alice is expected because SUDO_USER comes first.
    const Case cases[] = {
        {"sudo", {{"USER", "root"}, {"SUDO_USER", "alice"}}, "alice", true},
        {"sudo before pkexec", {{"USER", "root"}, {"SUDO_USER", "alice"}, {"PKEXEC_UID", uid}}, "alice", true},
        {"pkexec", {{"USER", "root"}, {"PKEXEC_UID", uid}}, account->name, true},
        {"pkexec id without account", {{"USER", "root"}, {"PKEXEC_UID", std::to_string(unusedUid())}}, "root",
         true},
        {"root directly", {{"USER", "root"}}, "root", true},
        {"plain user", {{"USER", "bob"}}, "bob"},
        {"plain user ignores sudo and pkexec", {{"USER", "bob"}, {"SUDO_USER", "alice"}, {"PKEXEC_UID", uid}}, "bob"},
        {"no USER: LOGNAME", {{"LOGNAME", "carol"}, {"LNAME", "x"}, {"USERNAME", "y"}}, "carol"},
        {"no USER: empty LOGNAME skipped", {{"LOGNAME", ""}, {"LNAME", "dave"}, {"USERNAME", "y"}}, "dave"},
        {"no USER: USERNAME", {{"USERNAME", "erin"}}, "erin"},
        {"no USER: SUDO_USER not consulted", {{"SUDO_USER", "alice"}}, nameOfUid(getuid())},
        {"nothing set: the real user id's account", {}, nameOfUid(getuid())},
        // USER may name the caller's own account only (the real user, or sudo's caller).
        {"USER names another account", {{"USER", account->name}}, nameOfUid(getuid())},
        {"USER names another account, under sudo", {{"USER", account->name}, {"SUDO_USER", "alice"},
                                                    {"SUDO_UID", std::to_string(unusedUid())}}, "alice", true},
        {"USER names sudo's caller", {{"USER", account->name}, {"SUDO_USER", "alice"}, {"SUDO_UID", uid}},
         account->name},
    };
    // Collects the rows left out when not running as root. The skip waits until after the loop
    // because GTEST_SKIP returns from the test, which would drop the remaining rows.
    std::string rootsRows;
    for (const auto& c : cases) {
        if (c.asRoot && getuid() != 0) {
            rootsRows += std::string(rootsRows.empty() ? "" : "; ") + c.name;
            continue;
        }
        SCOPED_TRACE(c.name);
        auto outcome = getUserOutsideSession(c.env);
        EXPECT_EQ(outcome.status, 0);
        // Compares the whole output, so anything printed besides the name and its newline fails
        // the row.
        EXPECT_EQ(outcome.out, c.expected + "\n");
    }
    if (!rootsRows.empty()) GTEST_SKIP() << "the rows of a run of root's need root: " << rootsRows;
}

TEST_F(GetUser, RefusesAPkexecUidThatIsNoWholeNumber) {
    if (getuid() != 0) GTEST_SKIP() << "PKEXEC_UID is read only in a run of root's: needs root";
    // Many of these would pass a lenient parser: strtol reads 12 from "12ab" and accepts a leading
    // space or sign. The last value has twenty digits and exceeds even an unsigned 64-bit integer.
    for (const char* value : {"abc", "12ab", "", " 1", "+1", "-1", "0x10", "1.0", "99999999999999999999"}) {
        SCOPED_TRACE(std::string("PKEXEC_UID=") + value);
        auto outcome = getUserOutsideSession({{"USER", "root"}, {"PKEXEC_UID", value}});
        EXPECT_EQ(outcome.status, GOT_FAILURE);
        EXPECT_NE(outcome.out.find("PKEXEC_UID"), std::string::npos);
    }
}

TEST(LoadSupportLibrary, FailsForAUserWithoutAccount) {
    // Exit status 0 means a login name was found and nothing was tested, 1 that loadSupportLibrary
    // returned without throwing, and GOT_FAILURE that it threw a Failure.
    auto outcome = runInChild([] {
        setsid();
        clearenv();
        setenv("USER", "vsase-no-such-user", 1);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        if (getlogin() != nullptr) return 0;
        try {
            loadSupportLibrary();
            return 1;
        } catch (const Failure& failure) {
            print(failure.what());
            return GOT_FAILURE;
        }
    });
    if (outcome.status == 0) GTEST_SKIP() << "a login name answers before USER here";
    EXPECT_EQ(outcome.status, GOT_FAILURE);
    EXPECT_NE(outcome.out.find("vsase-no-such-user"), std::string::npos);
}

// What the account database says, for every account it lists and for a name
// it lacks, asked twice: the second answer comes from the first lookup.
TEST(AccountNamed, GivesTheDatabaseEntryAndNothingForAnUnknownName) {
    // Holds copies, because getpwent may reuse its storage on the next call.
    std::vector<std::pair<std::string, std::pair<uid_t, std::string>>> listed;
    setpwent();
    while (struct passwd* pw = getpwent()) listed.push_back({pw->pw_name, {pw->pw_uid, pw->pw_dir}});
    endpwent();
    ASSERT_FALSE(listed.empty());
    for (int round = 0; round < 2; ++round) {
        for (const auto& [name, entry] : listed) {
            SCOPED_TRACE(name);
            const UserAccount* account = accountNamed(name);
            // Has to be an ASSERT: it leaves the test before the lines below dereference a null
            // pointer.
            ASSERT_NE(account, nullptr);
            EXPECT_EQ(account->name, name);
            EXPECT_EQ(account->uid, entry.first);
            EXPECT_EQ(account->home, entry.second);
        }
        EXPECT_EQ(accountNamed("vsase-no-such-account"), nullptr);
    }
}

TEST(IsPlainFileName, AcceptsOnlyOneHarmlessComponent) {
    struct Case {
        std::string name;
        bool plain;
    };
    // "..hidden" passes because only the exact names "." and ".." are refused. The explicit length
    // 5 keeps the NUL and the x after it; without it the string would end at "nul", a plain name.
    // DEL (0x7f) lies above the other ASCII control characters, so a check for bytes below 0x20
    // alone would miss it.
    const Case cases[] = {
        {"alice", true},      {"j.doe", true},   {"user-1_x", true}, {"..hidden", true},
        {"", false},          {".", false},      {"..", false},      {"a/b", false},
        {"../root", false},   {"/", false},      {"tab\tname", false}, {"line\nfeed", false},
        {std::string("nul\0x", 5), false},       {"del\x7f", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPlainFileName(c.name), c.plain) << "name: " << c.name;
    }
}

}  // namespace
