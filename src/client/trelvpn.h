// The session of one run: everything the run knows, and its operations.
#pragma once
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "client/options.h"
#include "utils/cipher.h"
#include "utils/lockfile.h"
#include "utils/spinner.h"

using json = nlohmann::ordered_json;

class trelVPN {
public:
    explicit trelVPN(const Args& args);              // start-up (session.cpp)
    trelVPN* enter();                                // login dialogue (login.cpp); nullptr on failure
    json restAPI(const std::string& route, const std::string& request = "get",
                 const json& data = json::object()); // gateway.cpp
    bool authenticate();                             // gateway.cpp
    void connectToSelection();                       // device.cpp
    bool validateSelection();                        // device.cpp
    bool openvpn(const std::string& event, bool direct = false);  // tunnel.cpp
    void tryTrelVPN();                               // traversal.cpp
    void handleConnect();                            // tunnel.cpp
    void processRequest();                           // session.cpp
    void runCheck();                                 // check.cpp
    void printStatusJson();                          // statusjson.cpp
    void close(std::exception_ptr failure);          // session.cpp

    Args args;
    json trelCfg;
    std::unique_ptr<FileHandle> trelCfgPtr;
    json trelCfgOrg;
    std::string username, password, hashed, encrypted;
    std::unique_ptr<AESStringCipher> cipher;
    bool loginValidated = false;
    json loginData = json::object();
    std::unique_ptr<FileHandle> credsPtr;
    std::unique_ptr<spinnerThread> spinner;
    std::string trelVPNPid;
    bool trelVPNActive = false;
    std::string activeNetworkMAC, activeNetworkIP;
    std::string connectToStr;
    std::optional<bool> vorlanAuth;
    json vpnConfig = json::object();
    std::string ovpnConfigFile;
    void* connection = nullptr;  // the NiceAgent of the current negotiation
    int component = 1;
    int index = -1;
    int requestStatus = 0;  // process status of a request that ends normally (the check's verdict)

    // The session as it appears in traces: "<trelVPN object at 0x...>".
    std::string selfText() const;

private:
    // session internals (session.cpp)
    void prepareFiles();
    void prepareStateDir();
    // config.json's member key, which must be of the kind isKind tests; throws Failure otherwise.
    const json& requireMember(const char* key, bool (json::*isKind)() const noexcept, const char* notKind) const;
    std::string configuredEnvironment() const;
    void probeTunnel();
    void clearAll();
    void saveUserFiles();
    void saveConfig();
    bool cleared = false;  // a clear removed the directories: close writes nothing back
    // credentials.cpp
    void readRememberedCredentials();
    void writeOpenVPNCredentials();
    void writeRememberedCredentials();
    void writeTokenFile(const std::string& token);
    std::string readTokenFile();
    // login.cpp
    bool loginExplicit(int& tries);
    bool loginRemembered(int& tries);
    bool loginInteractive(int& tries);
    void useCustomCloud(const std::string& gwHost, const std::string& gwPort,
                        const std::string& stunHost, int stunPort);
    void twoFactorRefused(int& tries);
    // tunnel.cpp
    void writeProfile();
    void validateTunnelParameters() const;
    void logoutLocalSession();
    void printStatus();
    // device/tunnel internals
    bool tunnelUp = false;  // the last tunnel start came up and no teardown followed it
    // end of device/tunnel internals
    // gateway/login internals
    void offerToEndActiveConnection();
    std::string refusalMessage() const;
    bool stopAfterRefusal(const std::string& message);
    json accountBody(const std::string& authToken = "") const;
    bool loginStep();
    bool twoFactorStep();
    // end of gateway/login internals
};

// JSON truth test of gateway answers: absent, null, false, 0, "", [] and {} are false.
bool truthy(const json& obj, const std::string& key);
// obj[key] as a string; throws Failure naming the member when it is missing or not a string.
std::string requireString(const json& obj, const std::string& key, const std::string& where);
// The default configuration content.
json defaultConfig();
// Throws Failure naming fileName and the member when the configuration is not
// an object with "env" (a known environment), "connectTo" (an object) and
// "rememberMe" (true or false).
void requireUsableConfig(const json& cfg, const std::string& fileName);

// gateway/login internals
// A port number typed by the user (blanks around it allowed), 1 to 65535; throws Failure naming what.
int portNumber(const std::string& text, const std::string& what);
// The login route's answer: its data becomes loginData; true when the gateway
// accepted. Throws Failure when the envelope, the refusal's message or an
// accepted login's device lists are missing.
bool readLoginAnswer(const json& answer, json& loginData);
// The two-factor route's answer: sets "message" (refused) or "auth_token"
// (accepted) of loginData; true when accepted. Throws Failure when missing.
bool readTwoFactorAnswer(const json& answer, json& loginData);
// "host:port" split at ":" into exactly two parts; throws Failure naming the option otherwise.
std::pair<std::string, std::string> splitHostPort(const std::string& value, const std::string& option);
// end of gateway/login internals
