/*
 * Points the settings reader at a file in a temporary directory through an environment variable,
 * and checks the values it gives, its refusals and their exact text. The reader keeps what it has
 * loaded, so a test that changes the file must call resetSettingsForTests before it can see the
 * change. Reads that are expected to end the run happen in a child, whose status and output the
 * parent compares. One table of wrong contents serves two tests: for a named file all of them give
 * one fixed line, for the default file each gives its own.
 */
#include "utils/settings.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child.h"
#include "support/files.h"
#include "utils/failure.h"

using namespace testsupport;

namespace {

// The values are distinctive so that a search of the output finds a leak; "key-text" is a part
// that all three keys share.
const std::string GOOD = R"({"applicationToken": "app-token-value",
  "secretKeys": {"production": "production-key-text-of-30-chr", "QA": "qa-key-text-of-thirty-chars!!!",
                 "development": "development-key-text-29-chars"}})";

// Gives each test a path of its own with no file there yet; a test that needs one calls install.
// The reset on both sides keeps values loaded by one test out of the next.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = tmp / "settings.json";
        setenv("VORLAN_SASE_SETTINGS", path.c_str(), 1);
        resetSettingsForTests();
    }
    void TearDown() override {
        unsetenv("VORLAN_SASE_SETTINGS");
        resetSettingsForTests();
    }
    // The mode is set by chmod because the one a new file gets depends on the umask. Settings
    // already loaded are not dropped here: after a second install the old values stand until a
    // reset.
    void install(const std::string& content, mode_t mode = 0600) {
        writeFile(path, content);
        chmod(path.c_str(), mode);
    }

    TempDir tmp;
    std::string path;
};

TEST_F(SettingsTest, PathComesFromTheEnvironmentOrTheDefault) {
    EXPECT_EQ(settingsPath(), path);
    // No reset follows, so the path must be worked out from the variable at each call and not
    // remembered.
    unsetenv("VORLAN_SASE_SETTINGS");
    EXPECT_EQ(settingsPath(), "/etc/vorlan-sase/settings.json");
}

TEST_F(SettingsTest, GivesTheMembers) {
    if (geteuid() != 0) GTEST_SKIP() << "the settings are read only from a file of root's: needs root";
    install(GOOD);
    EXPECT_EQ(applicationToken(), "app-token-value");
    EXPECT_EQ(secretKeyText("production"), "production-key-text-of-30-chr");
    EXPECT_EQ(secretKeyText("development"), "development-key-text-29-chars");
    // GOOD has no entry "custom": that environment is answered with the key of QA.
    EXPECT_EQ(secretKeyText("custom"), secretKeyText("QA"));
    // A missing "caBundle" is no failure; it gives an empty path.
    EXPECT_EQ(caBundlePath(), "");
}

TEST_F(SettingsTest, NoValueReachesAnyTrace) {
    install(GOOD);
    // There is no skip for a plain user here: the searches below must find nothing whether the
    // file is read or refused.
    std::string out = tracesOf([] {
        resetSettingsForTests();
        applicationToken();
        secretKeyText("custom");
        secretKeyText("production");
    });
    EXPECT_EQ(out.find("app-token-value"), std::string::npos) << out;
    EXPECT_EQ(out.find("key-text"), std::string::npos) << out;
}

TEST_F(SettingsTest, IsLoadedOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "the settings are read only from a file of root's: needs root";
    install(GOOD);
    EXPECT_EQ(applicationToken(), "app-token-value");
    // This file has no token, so the next read can succeed only from memory. After the reset the
    // same call meets the empty object and ends the child with status 1.
    install("{}");
    EXPECT_EQ(applicationToken(), "app-token-value");
    resetSettingsForTests();
    EXPECT_EQ(runInChild([] { applicationToken(); }).status, 1);
}

TEST_F(SettingsTest, UnknownEnvironmentIsAFailure) {
    install(GOOD);
    // Names are matched with their case. The test runs for plain users too, so an unknown name
    // must throw Failure even where the file itself would be refused.
    EXPECT_THROW(secretKeyText("Production"), Failure);
    EXPECT_THROW(secretKeyText(""), Failure);
}

TEST_F(SettingsTest, CaBundleMustBeRootsToo) {
    if (geteuid() != 0) GTEST_SKIP() << "the settings are read only from a file of root's: needs root";
    std::string bundle = tmp / "ca.pem";
    // The header line alone is enough, as caBundlePath gives the path without asking for a whole
    // certificate.
    writeFile(bundle, "-----BEGIN CERTIFICATE-----\n");
    chmod(bundle.c_str(), 0644);
    install(R"({"caBundle": ")" + bundle + "\"}");
    EXPECT_EQ(caBundlePath(), bundle);

    // From 0644 to 0664 only the group's write bit is added, and that alone turns the accepted
    // bundle into a refused one. The reset makes the reader look at the file again.
    chmod(bundle.c_str(), 0664);
    resetSettingsForTests();
    ChildOutcome r = runInChild([] { caBundlePath(); });
    EXPECT_EQ(r.status, 1);
    // This refusal does name the path, unlike the fixed line for a settings file named in the
    // environment.
    EXPECT_NE(r.out.find(bundle), std::string::npos) << r.out;
}

// The line every refused settings file named in the environment gives,
// whatever it names and whatever is wrong with it: it tells nothing of what
// exists there, whose it is or what it holds.
const std::string NAMED_REFUSAL =
    "Installation settings: refusing the file VORLAN_SASE_SETTINGS names; it must be a regular file that root "
    "owns in directories that root owns, none of them writable by others than root, and hold the installation "
    "settings.\n";

// A settings file whose content is wrong, and the line it gives as the
// default file (after "Installation settings: " and the file's path).
struct ContentCase {
    const char* name;
    std::string content;
    // The read that meets the fault. It decides which member the line asks for: the malformed file
    // is read for a key, so its line ends with "secretKeys", while the others that are not valid
    // JSON are read for the token.
    std::function<void()> call;
    std::string line;
};

std::vector<ContentCase> contentCases() {
    // In the nested case the object is level 1 and 63 brackets reach level 64, so the bracket at
    // column 64 is the first one too deep. In the NUL case the object takes 25 characters and the
    // NUL is the 26th; the length is passed because a string built from the literal alone would
    // stop before it.
    return {
        {"malformed", "{\"applicationToken\": \"x\",\n \"secretKeys\" {}}", [] { secretKeyText("QA"); },
         " is not valid JSON (line 2, column 15); fix it to give \"secretKeys\".\n"},
        {"nested too deep",
         "{\"applicationToken\": \"x\", \"y\":\n" + std::string(200000, '[') + std::string(200000, ']') + "}",
         [] { applicationToken(); },
         " is not valid JSON (nested deeper than 64 levels at line 2, column 64); fix it to give "
         "\"applicationToken\".\n"},
        {"number beyond a double", R"({"applicationToken": "x", "n": 1e400})", [] { applicationToken(); },
         " is not valid JSON (number overflow parsing '1e400'); fix it to give \"applicationToken\".\n"},
        {"a NUL after the object", std::string("{\"applicationToken\": \"x\"}\0", 26), [] { applicationToken(); },
         " is not valid JSON (a NUL byte at line 1, column 26); fix it to give \"applicationToken\".\n"},
        {"not an object", "[]", [] { applicationToken(); },
         " does not hold a JSON object; fix it to give \"applicationToken\".\n"},
        {"no token", R"({"secretKeys": {}})", [] { applicationToken(); },
         " has no \"applicationToken\"; set it to the application token of your Vorlan cloud.\n"},
        {"empty token", R"({"applicationToken": ""})", [] { applicationToken(); },
         " has no \"applicationToken\"; set it to the application token of your Vorlan cloud.\n"},
        {"no key", R"({"applicationToken": "x", "secretKeys": {"production": "p"}})", [] { secretKeyText("custom"); },
         " has no \"secretKeys\" entry \"QA\"; set it to the key text of the QA environment of your Vorlan "
         "cloud.\n"},
        {"no keys", R"({"applicationToken": "x"})", [] { secretKeyText("production"); },
         " has no \"secretKeys\"; set it to the key texts of the environments of your Vorlan cloud.\n"},
        {"a CA bundle that is not a text", R"({"applicationToken": "x", "caBundle": 7})", [] { caBundlePath(); },
         " has a \"caBundle\" that is not a text; set it to the path of a PEM file or remove it.\n"},
        // A root-only file of the machine's, named to learn whether it exists.
        {"a root-only file of other content", "root:*:19000:0:99999:7:::\n", [] { applicationToken(); },
         " is not valid JSON (line 1, column 1); fix it to give \"applicationToken\".\n"},
    };
}

// Each broken installation ends the run with status 1 and one line, without
// leaking any value: for a named file always the same line.
TEST_F(SettingsTest, BrokenInstallationsGiveOneClearLine) {
    if (geteuid() != 0) GTEST_SKIP() << "the settings are read only from a file of root's: needs root";
    // prepare runs in the test's process and sets up the path, then call runs in the child and
    // meets the result.
    struct Case {
        std::string name;
        std::function<void(const std::string&)> prepare;
        std::function<void()> call;
        std::string expected;  // the whole output
    };
    std::vector<Case> cases;
    // The content is copied into the lambda, because the table it comes from is gone once this
    // loop ends and prepare runs only later.
    for (const auto& c : contentCases())
        cases.push_back({c.name, [this, text = c.content](const std::string&) { install(text); }, c.call,
                         NAMED_REFUSAL});
    // Where these cases have any content it is GOOD, so only the kind, the owner or the mode of
    // the file or of its directory can cause the refusal.
    const std::vector<Case> places = {
        // What the file is, and what is above it: one line for all.
        {"missing file", [](const std::string&) {}, [] { applicationToken(); }, NAMED_REFUSAL},
        {"group-writable", [this](const std::string&) { install(GOOD, 0620); }, [] { applicationToken(); },
         NAMED_REFUSAL},
        {"other-writable", [this](const std::string&) { install(GOOD, 0602); }, [] { applicationToken(); },
         NAMED_REFUSAL},
        {"owned by a user", [this](const std::string&) { install(GOOD); (void)!chown(path.c_str(), 65534, 65534); },
         [] { applicationToken(); }, NAMED_REFUSAL},
        {"a directory", [this](const std::string&) { mkdir(path.c_str(), 0700); }, [] { applicationToken(); },
         NAMED_REFUSAL},
        {"a FIFO", [this](const std::string&) { mkfifo(path.c_str(), 0600); }, [] { applicationToken(); },
         NAMED_REFUSAL},
        {"a link to a root-only file",
         [this](const std::string&) {
             // The target would pass by itself, being root's, of mode 0600 and with good content,
             // so the link is the one thing left to refuse.
             writeFile(tmp / "real.json", GOOD);
             chmod((tmp / "real.json").c_str(), 0600);
             (void)!symlink((tmp / "real.json").c_str(), path.c_str());
         },
         [] { applicationToken(); }, NAMED_REFUSAL},
        {"a directory above writable by its group",
         [this](const std::string&) { install(GOOD); chmod(tmp.path().c_str(), 0770); },
         [] { applicationToken(); }, NAMED_REFUSAL},
        {"a directory above owned by a user",
         [this](const std::string&) { install(GOOD); (void)!chown(tmp.path().c_str(), 65534, 65534); },
         [] { applicationToken(); }, NAMED_REFUSAL},
    };
    cases.insert(cases.end(), places.begin(), places.end());
    for (const auto& c : cases) {
        // The last case may have left a directory, a FIFO or a link here, which would get in the
        // way of the next one. remove_all takes them all, removes a link and not its target, and
        // accepts a path that does not exist.
        std::filesystem::remove_all(path);
        c.prepare(path);
        ChildOutcome r = runInChild([&] {
            resetSettingsForTests();
            c.call();
        });
        // Two cases change the temporary directory itself. Left so, it would have every later case
        // refused for the wrong reason, unnoticed because the expected line is the same.
        chmod(tmp.path().c_str(), 0700);
        (void)!chown(tmp.path().c_str(), 0, 0);
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        // Comparing the whole output also proves that nothing is printed before or after the line.
        EXPECT_EQ(r.out, c.expected) << c.name;
        EXPECT_EQ(r.out.find("app-token-value"), std::string::npos) << c.name;
    }
}

// The default file, which no caller chooses, says what is wrong with it. The
// child sees a /etc of its own: an overlay whose upper layer holds the file.
TEST_F(SettingsTest, TheDefaultFileSaysWhatIsWrongWithIt) {
    if (geteuid() != 0) GTEST_SKIP() << "the default file under /etc, in a mount namespace of its own: needs root";
    const std::string layers = tmp / "layers";
    std::filesystem::create_directories(layers);
    for (const auto& c : contentCases()) {
        ChildOutcome r = runInChild([&] {
            // With the variable unset the reader falls back to the default path, which the mounts
            // below supply.
            unsetenv("VORLAN_SASE_SETTINGS");
            // The mounts live in the child's own namespace and vanish with it. Making the whole
            // tree private comes first: where / is a shared mount, as is usual under systemd, the
            // overlay on /etc would otherwise spread to the machine.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0700") != 0)
                return 97;
            // Overlayfs wants the upper and the work directory on one file system, so both are
            // made on the tmpfs just mounted and not before it.
            const std::string upper = layers + "/upper", work = layers + "/work";
            std::filesystem::create_directories(upper + "/vorlan-sase");
            std::filesystem::create_directories(work);
            writeFile(upper + "/vorlan-sase/settings.json", c.content);
            chmod((upper + "/vorlan-sase/settings.json").c_str(), 0600);
            // The real /etc is the lower layer, so the child still finds the machine's other files
            // there, and what it writes goes to the upper layer.
            const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
            if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return 96;
            resetSettingsForTests();
            c.call();
            // Reached only if the call returns, and then the check for status 1 fails. The
            // statuses 96 and 97 likewise tell a failed mount from a wrong answer of the reader.
            return 0;
        });
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "Installation settings: /etc/vorlan-sase/settings.json" + c.line) << c.name;
    }
}

// A file root alone can change, below root-owned directories: a sticky
// world-writable one such as /tmp among them (others may add entries there,
// but can neither rename nor remove root's).
TEST_F(SettingsTest, ANamedFileBelowRootsDirectoriesIsUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "the settings are read only from a file of root's: needs root";
    struct stat st {};
    // Conditions of the machine, checked first so that an unusual /tmp fails here and not as a
    // puzzling refusal below.
    ASSERT_EQ(stat("/tmp", &st), 0);
    ASSERT_EQ(st.st_uid, 0u);
    ASSERT_TRUE(st.st_mode & S_ISVTX) << "the test needs the usual sticky /tmp";
    // The second spelling ends in "/./sub//settings.json", so the check of the directories above
    // must cope with a "." and a doubled slash.
    for (const std::string& dir : {tmp.path(), tmp.path() + "/./sub/"}) {
        std::filesystem::create_directories(tmp / "sub");
        path = dir + "/settings.json";
        // The fixture set the variable to the first path only, so it has to follow path in each
        // round, before the reset and the read.
        setenv("VORLAN_SASE_SETTINGS", path.c_str(), 1);
        install(GOOD);
        resetSettingsForTests();
        EXPECT_EQ(applicationToken(), "app-token-value") << dir;
    }
}

}  // namespace

// "relay" is optional; when given it must carry both credentials, and a
// refusal names the member without its values.
TEST_F(SettingsTest, RelayCredentialsAreOptionalButWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "the settings are read only from a file of root's: needs root";
    // A null username with status 0 means that no credentials are expected, which holds for a
    // missing member and for a JSON null alike.
    struct Case {
        const char* relay;  // the member's JSON, "" for none
        int status;         // 0: read, 1: the run ends
        const char* username;
    } cases[] = {
        {"", 0, nullptr},
        {R"("relay": null)", 0, nullptr},
        {R"("relay": {"username": "u1", "password": "relay-pass-77"})", 0, "u1"},
        {R"("relay": {"username": "u1"})", 1, nullptr},
        {R"("relay": {"username": "", "password": "relay-pass-77"})", 1, nullptr},
        {R"("relay": {"username": "u1", "password": 5})", 1, nullptr},
        {R"("relay": "u1:relay-pass-77")", 1, nullptr},
    };
    for (const auto& c : cases) {
        // The first case gives "{}": credentials can be asked for although the token and the keys
        // are missing.
        install(std::string("{") + c.relay + "}");
        resetSettingsForTests();
        // Odd statuses keep a wrong result from passing: 3 for credentials where none are due, 4
        // for missing or different ones. A bad member that is not refused gives 0 or 3, never the
        // expected 1.
        ChildOutcome r = runInChild([&] {
            const auto creds = relayCredentials();
            if (!c.username) {
                if (creds) _exit(3);
                return;
            }
            if (!creds || creds->username != c.username || creds->password != "relay-pass-77") _exit(4);
        });
        EXPECT_EQ(r.status, c.status) << c.relay << "\n" << r.out;
        EXPECT_EQ(r.out.find("relay-pass-77"), std::string::npos) << r.out;
        if (c.status == 1) {
            EXPECT_NE(r.out.find("\"relay\""), std::string::npos) << r.out;
        }
    }
}
