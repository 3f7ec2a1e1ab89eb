#include "utils/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child.h"
#include "support/files.h"
#include "utils/failure.h"

using namespace testsupport;

namespace {

const std::string GOOD = R"({"applicationToken": "app-token-value",
  "secretKeys": {"production": "production-key-text-of-30-chr", "QA": "qa-key-text-of-thirty-chars!!!",
                 "development": "development-key-text-29-chars"}})";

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
    void install(const std::string& content, mode_t mode = 0600) {
        writeFile(path, content);
        chmod(path.c_str(), mode);
    }

    TempDir tmp;
    std::string path;
};

TEST_F(SettingsTest, PathComesFromTheEnvironmentOrTheDefault) {
    EXPECT_EQ(settingsPath(), path);
    unsetenv("VORLAN_SASE_SETTINGS");
    EXPECT_EQ(settingsPath(), "/etc/vorlan-sase/settings.json");
}

TEST_F(SettingsTest, GivesTheMembers) {
    if (geteuid() != 0) GTEST_SKIP() << "the settings are read only from a file of root's: needs root";
    install(GOOD);
    EXPECT_EQ(applicationToken(), "app-token-value");
    EXPECT_EQ(secretKeyText("production"), "production-key-text-of-30-chr");
    EXPECT_EQ(secretKeyText("development"), "development-key-text-29-chars");
    EXPECT_EQ(secretKeyText("custom"), secretKeyText("QA"));
    EXPECT_EQ(caBundlePath(), "");
}

TEST_F(SettingsTest, NoValueReachesAnyTrace) {
    install(GOOD);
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
    install("{}");
    EXPECT_EQ(applicationToken(), "app-token-value");
    resetSettingsForTests();
    EXPECT_EQ(runInChild([] { applicationToken(); }).status, 1);
}

TEST_F(SettingsTest, UnknownEnvironmentIsAFailure) {
    install(GOOD);
    EXPECT_THROW(secretKeyText("Production"), Failure);
    EXPECT_THROW(secretKeyText(""), Failure);
}

TEST_F(SettingsTest, CaBundleMustBeRootsToo) {
    if (geteuid() != 0) GTEST_SKIP() << "the settings are read only from a file of root's: needs root";
    std::string bundle = tmp / "ca.pem";
    writeFile(bundle, "-----BEGIN CERTIFICATE-----\n");
    chmod(bundle.c_str(), 0644);
    install(R"({"caBundle": ")" + bundle + "\"}");
    EXPECT_EQ(caBundlePath(), bundle);

    chmod(bundle.c_str(), 0664);
    resetSettingsForTests();
    ChildOutcome r = runInChild([] { caBundlePath(); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(bundle), std::string::npos) << r.out;
}

// Each broken installation ends the run with status 1 and one line that names
// the file and what is wrong, without leaking any value.
TEST_F(SettingsTest, BrokenInstallationsGiveOneClearLine) {
    if (geteuid() != 0) GTEST_SKIP() << "the settings are read only from a file of root's: needs root";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
        std::function<void()> call;
        std::string expected;  // after "Installation settings: " + path
    };
    auto content = [this](const std::string& text, mode_t mode = 0600) {
        return [this, text, mode](const std::string&) { install(text, mode); };
    };
    const Case cases[] = {
        {"missing file", [](const std::string&) {}, [] { applicationToken(); },
         " cannot be read (No such file or directory); create it with \"applicationToken\"."},
        {"malformed", content("{\"applicationToken\": \"x\",\n \"secretKeys\" {}}"), [] { secretKeyText("QA"); },
         " is not valid JSON (line 2, column 15); fix it to give \"secretKeys\"."},
        {"nested too deep", content("{\"applicationToken\": \"x\", \"y\":\n" + std::string(200000, '[') +
                                    std::string(200000, ']') + "}"),
         [] { applicationToken(); },
         " is not valid JSON (nested deeper than 64 levels at line 2, column 64); fix it to give "
         "\"applicationToken\"."},
        {"number beyond a double", content(R"({"applicationToken": "x", "n": 1e400})"), [] { applicationToken(); },
         " is not valid JSON (number overflow parsing '1e400'); fix it to give \"applicationToken\"."},
        {"not an object", content("[]"), [] { applicationToken(); },
         " does not hold a JSON object; fix it to give \"applicationToken\"."},
        {"no token", content(R"({"secretKeys": {}})"), [] { applicationToken(); },
         " has no \"applicationToken\"; set it to the application token of your Vorlan cloud."},
        {"empty token", content(R"({"applicationToken": ""})"), [] { applicationToken(); },
         " has no \"applicationToken\"; set it to the application token of your Vorlan cloud."},
        {"no key", content(R"({"applicationToken": "x", "secretKeys": {"production": "p"}})"),
         [] { secretKeyText("custom"); },
         " has no \"secretKeys\" entry \"QA\"; set it to the key text of the QA environment of your Vorlan cloud."},
        {"no keys", content(R"({"applicationToken": "x"})"), [] { secretKeyText("production"); },
         " has no \"secretKeys\"; set it to the key texts of the environments of your Vorlan cloud."},
        {"group-writable", content(GOOD, 0620), [] { applicationToken(); },
         " is writable by others than root; refusing to use it (make it root's, mode 0600)."},
        {"other-writable", content(GOOD, 0602), [] { applicationToken(); },
         " is writable by others than root; refusing to use it (make it root's, mode 0600)."},
        {"owned by a user", [this](const std::string&) { install(GOOD); (void)!chown(path.c_str(), 65534, 65534); },
         [] { applicationToken(); },
         " is owned by uid 65534, not by root; refusing to use it (make it root's, mode 0600)."},
        {"a directory", [this](const std::string&) { mkdir(path.c_str(), 0700); }, [] { applicationToken(); },
         " is not a regular file; refusing to use it (make it root's, mode 0600)."},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(path);
        c.prepare(path);
        ChildOutcome r = runInChild([&] {
            resetSettingsForTests();
            c.call();
        });
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "Installation settings: " + path + c.expected + "\n") << c.name;
        EXPECT_EQ(r.out.find("app-token-value"), std::string::npos) << c.name;
    }
}

}  // namespace
