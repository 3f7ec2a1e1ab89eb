// The configuration owner: config.json as this run reads and changes it.
// Only this class changes `trelCfg`; close writes it back when it changed.
#pragma once
#include <memory>
#include <string>

#include "client/store/configrules.h"
#include "utils/lockfile.h"

class ConfigFile {
public:
    // Reads CONFIG_FILE (the defaults when it is empty), checks that it holds
    // an object and applies --env (envOption, "" for none). Throws Failure.
    void load(const std::string& envOption);
    // The checked members, each checked when first read (Failure naming the file).
    std::string env() const;
    const json& connectTo() const;
    bool rememberMe() const;
    // The stored device as people read it, "" when none is stored: `connectToStr`.
    const std::string& connectToStr() const { return connectToStr_; }
    // Reads the stored device's text (Failure when the stored choice lacks a member).
    void readStoredChoice();
    // The whole configuration, read-only.
    const json& values() const { return trelCfg; }

    void setRememberMe(bool remember);
    // The gateway's device entry becomes the stored choice.
    void storeChoice(const json& entry);
    // A private cloud: its gateway and STUN server become the "custom" environment.
    void useCustomCloud(const std::string& gwHost, const std::string& gwPort, const std::string& stunHost,
                        int stunPort);

    // The one reader of each endpoint of the current environment.
    GatewayEndpoint gateway() const { return gatewayEndpoint(trelCfg); }
    StunEndpoint stun() const { return stunEndpoint(trelCfg); }
    StunEndpoint turn() const { return turnEndpoint(trelCfg); }

    // Lets go of the file: a clear removed it, or a watcher must not hold it.
    void release() { trelCfgPtr.reset(); }
    // Writes the configuration back when it differs from what was read; throws Failure.
    void save();

private:
    json trelCfg;
    json trelCfgOrg;
    std::unique_ptr<FileHandle> trelCfgPtr;
    std::string connectToStr_;
};
