// config.json: read at start-up, changed by the login and the device choice,
// written back at the end of the run.
#include "client/store/config.h"

#include "client/store/paths.h"
#include "utils/log.h"
#include "utils/printable.h"

void ConfigFile::load(const std::string& envOption) {
    JsonFile cfg = readJSONFile(CONFIG_FILE, false, defaultConfig, true);
    trelCfg = std::move(cfg.value);
    trelCfgPtr = std::move(cfg.handle);
    trelCfgOrg = trelCfg;
    // Each member is checked at the step that first uses it, so a run fails
    // (or is refused) where it would with a usable file.
    requireConfigObject(trelCfg, CONFIG_FILE);
    if (!envOption.empty()) trelCfg["env"] = envOption;
}

std::string ConfigFile::env() const {
    return requireConfigMember(trelCfg, "env", CONFIG_FILE).get<std::string>();
}

const json& ConfigFile::connectTo() const { return requireConfigMember(trelCfg, "connectTo", CONFIG_FILE); }

bool ConfigFile::rememberMe() const {
    return requireConfigMember(trelCfg, "rememberMe", CONFIG_FILE).get<bool>();
}

void ConfigFile::readStoredChoice() {
    const json& to = connectTo();
    if (to.empty()) return;
    connectToStr_ = printable(requireString(to, "SerialNum", "connectTo in " + CONFIG_FILE) + " (" +
                              requireString(to, "VCName", "connectTo in " + CONFIG_FILE) + ")");
}

void ConfigFile::setRememberMe(bool remember) { trelCfg["rememberMe"] = remember; }

void ConfigFile::storeChoice(const json& entry) {
    LOG_DEBUG("connectTo: %s", entry);
    trelCfg["connectTo"] = storedChoice(entry);
    connectToStr_ = choiceText(trelCfg["connectTo"]);
}

void ConfigFile::useCustomCloud(const std::string& gwHost, const std::string& gwPort, const std::string& stunHost,
                                int stunPort) {
    const json server{{"host", stunHost}, {"port", stunPort}};
    trelCfg["custom"] = json{{"cloudapi", {{"proto", "https://"}, {"server", gwHost}, {"port", gwPort}}},
                             {"stun", server},
                             {"turn", server}};
    trelCfg["env"] = "custom";
}

namespace {

// Member order is how the file happens to be written, not part of the
// configuration: the same values in another order are no change. Most runs
// change nothing, and equal in order is equal, without two unordered copies.
bool sameConfiguration(const json& a, const json& b) { return a == b || nlohmann::json(a) == nlohmann::json(b); }

}  // namespace

void ConfigFile::save() {
    if (!trelCfgPtr || sameConfiguration(trelCfg, trelCfgOrg)) return;
    trelCfgPtr->replace(CONFIG_FILE, dumpJSON(trelCfg) + "\n");
    trelCfgPtr->close();
    trelCfgPtr.reset();
    LOG_DEBUG("%s file was updated.", CONFIG_FILE);
}
