// The checks of config.json that start-up makes (jsonfields.cpp), and the texts of their failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "client/store/configrules.h"
#include "utils/failure.h"

namespace {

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

    const std::tuple<const char*, json, std::string> cases[] = {
        {"env", json(), ": \"env\" is not a text"},
        {"env", 1, ": \"env\" is not a text"},
        {"connectTo", json::array(), ": \"connectTo\" is not an object"},
        {"connectTo", "VC3000", ": \"connectTo\" is not an object"},
        {"rememberMe", "yes", ": \"rememberMe\" is not true or false"},
        {"rememberMe", 0, ": \"rememberMe\" is not true or false"},
    };
    for (const auto& [key, value, message] : cases) {
        json cfg = usable;
        cfg[key] = value;
        EXPECT_EQ(failureOf([&] { requireConfigMember(cfg, key, FILE_NAME); }), FILE_NAME + message) << cfg;
        cfg.erase(key);
        EXPECT_EQ(failureOf([&] { requireConfigMember(cfg, key, FILE_NAME); }),
                  FILE_NAME + " lacks the member \"" + key + "\"");
    }
}

TEST(ConfigChecks, OnlyTheFourEnvironmentsAreKnown) {
    for (const char* env : {"production", "QA", "development", "custom"})
        EXPECT_EQ(failureOf([&] { requireKnownEnvironment(env, FILE_NAME); }), "") << env;
    for (const char* env : {"staging", "qa", "", "QA "})
        EXPECT_EQ(failureOf([&] { requireKnownEnvironment(env, FILE_NAME); }),
                  FILE_NAME + ": unknown environment \"" + env + "\"");
}
