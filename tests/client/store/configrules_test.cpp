// The checks of config.json that start-up makes, the texts of their failures, and the shape of the stored choice.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "client/store/configrules.h"
#include "support/device_entries.h"
#include "utils/failure.h"

namespace {

// Turns the outcome of a check into a text that can be compared: the message if a Failure is
// thrown, "" if the check returns. An exception of another type is not caught here and fails the
// test.
std::string failureOf(const std::function<void()>& check) {
    try {
        check();
    } catch (const Failure& e) {
        return e.what();
    }
    return "";
}

const std::string FILE_NAME = "/home/alice/.config/vorlan-sase/config.json";

}  // namespace

TEST(ConfigChecks, OnlyAnObjectIsAConfiguration) {
    // An array, null, a text and a number are all valid JSON, so the refusal rests on the kind of
    // the root value alone.
    for (const json& cfg : {json::array(), json(), json("text"), json(1)})
        EXPECT_EQ(failureOf([&] { requireConfigObject(cfg, FILE_NAME); }), FILE_NAME + " does not hold a JSON object")
            << cfg;
    EXPECT_EQ(failureOf([&] { requireConfigObject(json::object(), FILE_NAME); }), "");
}

TEST(ConfigChecks, EachMemberMustHoldItsKind) {
    const json usable = {{"rememberMe", false}, {"connectTo", json::object()}, {"env", "QA"}};
    EXPECT_EQ(requireConfigMember(usable, "env", FILE_NAME), "QA");
    EXPECT_EQ(requireConfigMember(usable, "connectTo", FILE_NAME), json::object());
    EXPECT_EQ(requireConfigMember(usable, "rememberMe", FILE_NAME), false);

    // The texts start after the file name, which the comparison puts in front. A null is a wrong
    // kind, and neither "yes" nor 0 passes for a boolean.
    const std::tuple<const char*, json, std::string> cases[] = {
        {"env", json(), ": \"env\" is not a text"},
        {"env", 1, ": \"env\" is not a text"},
        {"connectTo", json::array(), ": \"connectTo\" is not an object"},
        {"connectTo", "VC3000", ": \"connectTo\" is not an object"},
        {"rememberMe", "yes", ": \"rememberMe\" is not true or false"},
        {"rememberMe", 0, ": \"rememberMe\" is not true or false"},
    };
    for (const auto& [key, value, message] : cases) {
        // A usable copy keeps the other two members right, so the failure can only come from key.
        json cfg = usable;
        cfg[key] = value;
        EXPECT_EQ(failureOf([&] { requireConfigMember(cfg, key, FILE_NAME); }), FILE_NAME + message) << cfg;
        // An absent member has a message of its own: a null env "is not a text", an erased one is
        // lacking.
        cfg.erase(key);
        EXPECT_EQ(failureOf([&] { requireConfigMember(cfg, key, FILE_NAME); }),
                  FILE_NAME + " lacks the member \"" + key + "\"");
    }
}

TEST(ConfigChecks, OnlyTheFourEnvironmentsAreKnown) {
    for (const char* env : {"production", "QA", "development", "custom"})
        EXPECT_EQ(failureOf([&] { requireKnownEnvironment(env, FILE_NAME); }), "") << env;
    // The match is exact, so another letter case or a trailing blank makes the name unknown.
    for (const char* env : {"staging", "qa", "", "QA "})
        EXPECT_EQ(failureOf([&] { requireKnownEnvironment(env, FILE_NAME); }),
                  FILE_NAME + ": unknown environment \"" + env + "\"");
}

namespace {

using testsupport::deviceEntry;

TEST(StoredChoice, HasTheFourMembersInOrder) {
    json e = deviceEntry("b", "SN-B", "Branch", true);
    // The additional member must not reach the stored choice. Comparing the dumped text also fixes
    // the order, since sorted keys would put SerialNum first.
    e["extra"] = 1;
    const json choice = storedChoice(e);
    EXPECT_EQ(choice.dump(), R"({"VC_id":"b","VCName":"Branch","SerialNum":"SN-B","conType":"VPNUser"})");
    EXPECT_EQ(choiceText(choice), "SN-B (Branch)");
}

TEST(StoredChoice, EntriesLackingAMemberAreNamed) {
    EXPECT_EQ(missingChoiceMember(deviceEntry("a", "SN", "N")), "");
    EXPECT_EQ(missingChoiceMember(deviceEntry(nullptr, "SN", "N")), "VC_id");
    EXPECT_EQ(missingChoiceMember(deviceEntry("a", nullptr, "N")), "SerialNum");
    // A number where a text belongs is reported just like a missing member.
    json numericId = deviceEntry("a", "SN", "N");
    numericId["VC_id"] = 7;
    EXPECT_EQ(missingChoiceMember(numericId), "VC_id");
    json noType = deviceEntry("a", "SN", "N");
    noType.erase("conType");
    EXPECT_EQ(missingChoiceMember(noType), "conType");
}

}  // namespace
