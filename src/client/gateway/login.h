// The login dialogue: which credentials go to the gateway, how often, and
// what the user sees. Three modes: explicit (-u), remembered (from the
// credentials file) and interactive (asked at the terminal).
#pragma once
#include "client/cli/options.h"
#include "client/gateway/gateway.h"

class ConfigFile;
class Credentials;

class LoginDialogue {
public:
    LoginDialogue(ConfigFile& config, Credentials& credentials, GatewayClient& gateway,
                  const NetworkIdentity& network);
    // A private cloud named by --gateway and --trelvpnserver, then the login in
    // the mode the options and the remembered credentials choose. True when
    // the gateway accepted; the refusals were said.
    bool run(const Args& args);
    // The watcher's renewal of a login the gateway stopped accepting: the
    // remembered credentials, one try. False when none are remembered or the
    // gateway refuses them.
    bool renew();

private:
    bool loginExplicit(const Args& args, int& tries);
    bool loginRemembered(int& tries);
    bool loginInteractive(int& tries);
    void useCustomCloud(const std::string& gwHost, const std::string& gwPort, const std::string& stunHost,
                        int stunPort);
    void twoFactorRefused(int& tries);

    ConfigFile& config;
    Credentials& credentials;
    GatewayClient& gateway;
    const NetworkIdentity& network;
};
