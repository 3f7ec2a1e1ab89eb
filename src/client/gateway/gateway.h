// The gateway client: every exchange with the Vorlan SASE cloud goes through
// `restAPI`, and the login exchange keeps what the gateway answered
// (`loginData`). Only this class changes that state.
#pragma once
#include <optional>
#include <string>

#include "client/gateway/transport.h"
#include "client/store/jsonfields.h"

class ConfigFile;
class Credentials;

// The machine as the gateway sees it: the interface of the default route.
struct NetworkIdentity {
    std::string activeNetworkMAC, activeNetworkIP;
};

class GatewayClient {
public:
    // The gateway of config's current environment, reached through transport
    // (the HTTPS module's unless a test gives another).
    explicit GatewayClient(const ConfigFile& config, GatewayTransport& transport = httpsTransport());

    // One exchange: route under /agw/, "get" (data as the query) or "post"
    // (data as the JSON body). A gateway that cannot be reached, or answers
    // with no usable JSON, is said once and ends the run: EndOfRun{1}.
    json restAPI(const std::string& route, const std::string& request = "get", const json& data = json::object());

    // The login route, then the two-factor route with a code typed at the
    // prompt when the gateway asks for one; the token is kept in the token
    // file. True when the gateway accepted; a refusal leaves its message.
    bool authenticate(Credentials& credentials, const NetworkIdentity& network);
    // Asks for the login route again at the next authenticate (the watcher renews a login).
    void forgetLogin() { loginValidated = false; }
    // Whether the login route accepted the credentials (a two-factor code may still be wanted).
    bool loginAccepted() const { return loginValidated; }
    // Ends the company-network session the token file names, if any.
    void logoutLocalSession(Credentials& credentials, const NetworkIdentity& network);

    const json& login() const { return loginData; }
    // The gateway's refusal text, printable (Failure when it sent none).
    std::string refusalMessage() const;
    // Whether the account logs in at the gateway itself (OpenVPN then gets the hash).
    bool vorlanAuth() const { return vorlanAuth_.value_or(true); }

    long lastHttpStatus() const { return lastHttpStatus_; }
    void clearHttpStatus() { lastHttpStatus_ = 0; }
    // The status a run ends with after the gateway refused the login: 1 when
    // the refusal came from a gateway in trouble (HTTP 5xx), which may pass;
    // UNRECOVERABLE_STATUS when the credentials or the account were refused.
    int refusedLoginStatus() const;
    // Whether the last failure was a gateway that could not be reached.
    bool unreachable() const { return unreachable_; }
    // The next exchange opens a new connection: the one kept may lead nowhere after a network change.
    void startAfresh() {
        freshConnection = true;
        unreachable_ = false;
    }

private:
    json accountBody(const Credentials& credentials, const NetworkIdentity& network,
                     const std::string& authToken = "") const;
    bool loginStep(const Credentials& credentials, const NetworkIdentity& network);
    bool twoFactorStep(const Credentials& credentials);

    const ConfigFile& config;
    GatewayTransport& transport;
    json loginData = json::object();
    bool loginValidated = false;
    std::optional<bool> vorlanAuth_;
    long lastHttpStatus_ = 0;
    bool unreachable_ = false;
    bool freshConnection = false;
};
