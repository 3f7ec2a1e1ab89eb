// The session of one run: everything the run knows, and its operations.
#pragma once
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "client/options.h"
#include "client/tunnel.h"
#include "utils/cipher.h"
#include "utils/lockfile.h"
#include "utils/spinner.h"

using json = nlohmann::ordered_json;

struct DeviceList;
struct WatchState;
class LogFollower;
struct IceAnswer;
struct IceCandidate;
class IceAgent;
class IceLoop;

class trelVPN {
public:
    explicit trelVPN(const Args& args);      // start-up: files, configuration, probes (session.cpp)
    trelVPN* enter();                        // login dialogue (login.cpp); nullptr on failure
    void processRequest();                   // carries out the run's one request (session.cpp)
    void close(std::exception_ptr failure);  // stops the spinner, saves what the run keeps (session.cpp)
    // The process status of a request that ended normally: the network check's verdict, else 0.
    int requestStatus() const { return requestResult; }
    // After a connect with --watch that brought the tunnel up: stays and
    // repairs the tunnel until interrupted; returns the process status (watcher.cpp).
    bool watchesTunnel() const { return args.watch && tunnel.up(); }
    int watch();

private:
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
    std::string activeNetworkMAC, activeNetworkIP;
    std::string connectToStr;
    std::optional<bool> vorlanAuth;
    json vpnConfig = json::object();
    TunnelDaemon tunnel;
    void* connection = nullptr;  // the NiceAgent of the current negotiation
    int component = 1;
    int index = -1;
    int requestResult = 0;   // what requestStatus() gives
    bool cleared = false;    // a clear removed the directories: close writes nothing back
    long lastHttpStatus = 0;     // of the last gateway answer
    bool gatewayFailed = false;  // the gateway could not be reached (the run then ends with status 1)
    bool freshConnection = false;  // the next gateway exchange opens a new connection
    bool unattended = false;       // a watcher without a terminal: nobody to ask

    // The operations the request handlers share.
    json restAPI(const std::string& route, const std::string& request = "get",
                 const json& data = json::object());                 // one gateway call (gateway.cpp)
    bool authenticate();                                              // login and two-factor step (gateway.cpp)
    void connectToSelection();                                        // the device to connect to (device.cpp)
    bool validateSelection();                                         // the device checked at the gateway (device.cpp)
    bool openvpn(const std::string& event, bool direct = false);     // connect, disconnect, status (tunnel.cpp)
    void tryTrelVPN();                                                // NAT traversal (traversal.cpp)
    void handleConnect();                                             // the connect request (tunnel.cpp)
    void runCheck();                                                  // the network check (check.cpp)
    void printStatusJson();                                           // the status as JSON (statusjson.cpp)

    // session.cpp
    // The session as it appears in traces: "<trelVPN object at 0x...>".
    std::string selfText() const;
    void prepareFiles();
    void prepareStateDir();
    void probeTunnel();
    void clearAll();
    void saveUserFiles();
    void saveConfig();
    // credentials.cpp
    void readRememberedCredentials();
    void writeOpenVPNCredentials();
    void writeRememberedCredentials();
    void writeTokenFile(const std::string& token);
    std::string readTokenFile();
    // login.cpp
    void offerToEndActiveConnection();
    bool loginExplicit(int& tries);
    bool loginRemembered(int& tries);
    bool loginInteractive(int& tries);
    void useCustomCloud(const std::string& gwHost, const std::string& gwPort,
                        const std::string& stunHost, int stunPort);
    std::string refusalMessage() const;
    void twoFactorRefused(int& tries);
    bool stopAfterRefusal(const std::string& message);
    // gateway.cpp
    json accountBody(const std::string& authToken = "") const;
    bool loginStep();
    bool twoFactorStep();
    // device.cpp
    void storeChoice(const json& entry);
    bool chooseTarget(const DeviceList& list);
    void chooseFromMenu(const DeviceList& list);
    // tunnel.cpp
    void logoutLocalSession();
    void printStatus();
    // traversal.cpp
    struct Attempt;       // one of the negotiations
    enum class Outcome;   // how a negotiation ended
    void stopSpinner();
    Outcome unableToComplete(const std::string& quoting);
    Outcome checksFailed(const Attempt& a, const std::string& why);
    json sendOffer(const json& offer);
    Outcome punch(Attempt& a, std::unique_ptr<IceAgent>& agent, const IceCandidate& local, const IceAnswer& answer);
    Outcome negotiateWith(Attempt& a, std::unique_ptr<IceAgent>& agent);
    Outcome negotiate(Attempt& a);
    bool startTunnel();
    // watcher.cpp
    enum class Fault;     // what broke the tunnel
    void prepareUnattended();
    void endWatch();
    void watchTunnel(WatchState& state);
    void repairUntilUp(WatchState& state, Fault fault, LogFollower& log);
    bool repairOnce(Fault fault, LogFollower& log);
    bool restartDirect(Fault fault, LogFollower& log);
    void checkDeviceAgain();
    void renewLogin();
    bool reconnect(bool punched);
};

// JSON truth test of gateway answers: absent, null, false, 0, "", [] and {} are false.
bool truthy(const json& obj, const std::string& key);
// obj[key] as a string; throws Failure naming the member when it is missing or not a string.
std::string requireString(const json& obj, const std::string& key, const std::string& where);
// The default configuration content.
json defaultConfig();

// The checks of config.json. Start-up makes each at the step that first uses
// what it checks; each throws Failure naming fileName.
void requireConfigObject(const json& cfg, const std::string& fileName);
// The member key ("env", "connectTo" or "rememberMe") of an object cfg, when
// it holds its kind of value: a text, an object, true or false.
const json& requireConfigMember(const json& cfg, const std::string& key, const std::string& fileName);
void requireKnownEnvironment(const std::string& env, const std::string& fileName);

// gateway.cpp and login.cpp: reading what the gateway and the user send.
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
