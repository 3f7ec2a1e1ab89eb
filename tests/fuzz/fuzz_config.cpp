// The user's config.json as start-up reads it under its lock, and the
// installation settings file.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>

#include "client/store/configrules.h"
#include "fuzz_support.h"
#include "utils/failure.h"
#include "utils/lockfile.h"
#include "utils/settings.h"

namespace {

// No configuration of ours nests this deep; a reader may refuse deeper JSON
// as it refuses text that is not JSON.
constexpr size_t PLAIN_DEPTH = 16;

// config.json: JSON is taken as it is, anything else is replaced by the
// default; what start-up accepts can be used without a type error, and the
// file layout reads back as the same value.
void checkConfigFile(const std::string& text) {
    if (fuzz::parsesOnlyWithOtherErrors(text)) return;  // numbers beyond a double: known, skipped
    const auto parsed = fuzz::parseJson(text);
    const json defaults = defaultConfig();
    const std::string path = fuzz::writeScratch("config.json", text);
    JsonFile cfg = readJSONFile(path, false, defaults, true);
    FUZZ_CHECK(cfg.handle && cfg.handle->isOpen(), "config.json not left open and locked");
    const bool refusedAsTooDeep = parsed && fuzz::depthOf(*parsed) > PLAIN_DEPTH && cfg.value == defaults;
    if (parsed && !refusedAsTooDeep) {
        FUZZ_CHECK(cfg.value == *parsed, "config.json read as another value");
        FUZZ_CHECK(cfg.handle->readAll() == text, "a JSON config.json was changed by reading it");
    } else {
        FUZZ_CHECK(cfg.value == defaults, "a config.json without JSON did not give the default");
        FUZZ_CHECK(cfg.handle->readAll() == dumpJSON(defaults), "the default was not written in");
    }
    const auto again = fuzz::parseJson(dumpJSON(cfg.value));
    FUZZ_CHECK(again && *again == cfg.value, "the file layout does not read back as the same value");
    // The checks start-up makes on the way, without an --env override.
    try {
        requireConfigObject(cfg.value, "config.json");
        requireKnownEnvironment(requireConfigMember(cfg.value, "env", "config.json").get<std::string>(), "config.json");
        requireConfigMember(cfg.value, "connectTo", "config.json");
        requireConfigMember(cfg.value, "rememberMe", "config.json");
    } catch (const Failure&) {
        return;
    }
    // What the session takes from an accepted configuration.
    json& value = cfg.value;
    (void)value["env"].get<std::string>();
    (void)value["rememberMe"].get<bool>();
    FUZZ_CHECK(value["connectTo"].is_object(), "connectTo accepted but not an object");
    FUZZ_CHECK(knownEnvironment(value["env"].get<std::string>()), "an unknown environment accepted");
}

// The installation settings: a value or one refusal, never anything else.
void checkSettingsFile(const std::string& text) {
    if (fuzz::parsesOnlyWithOtherErrors(text)) return;  // numbers beyond a double: known, skipped
    static const bool named = [] {
        return ::setenv("VORLAN_SASE_SETTINGS", (fuzz::scratchDir() + "/settings.json").c_str(), 1) == 0;
    }();
    FUZZ_CHECK(named, "cannot name the scratch settings file");
    fuzz::writeScratch("settings.json", text);
    resetSettingsForTests();
    try {
        FUZZ_CHECK(!applicationToken().empty(), "an empty application token accepted");
    } catch (const EndOfRun& e) {
        FUZZ_CHECK(e.status == 1, "a refused settings file ends with status 1");
    }
    for (const char* env : {"production", "QA", "development", "custom"}) {
        try {
            FUZZ_CHECK(!secretKeyText(env).empty(), "an empty key text accepted");
        } catch (const EndOfRun& e) {
            FUZZ_CHECK(e.status == 1, "a refused settings file ends with status 1");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool settings = in.ConsumeBool();
    const std::string text = in.ConsumeRemainingBytesAsString();
    if (settings) checkSettingsFile(text);
    else checkConfigFile(text);
    return 0;
}
