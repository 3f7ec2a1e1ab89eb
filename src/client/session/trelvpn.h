// The session of one run: the command line and the owners of what the run
// knows (the configuration, the credentials, the gateway client, the device
// choice, the tunnel daemon, the NAT traversal). Each owner is the only code
// that changes its state; the request handlers (requests/) work through them.
#pragma once
#include <exception>
#include <string>

#include "client/cli/options.h"
#include "client/gateway/device.h"
#include "client/gateway/gateway.h"
#include "client/session/statusreport.h"
#include "client/store/config.h"
#include "client/store/credentials.h"
#include "client/traversal/traversal.h"
#include "client/tunnel/tunnel.h"
#include "utils/spinner.h"

class trelVPN;
// Carries out a request on the session; the process status of a request that
// ended normally (the handlers and their table live in requests/).
using RequestHandler = int (*)(trelVPN&);

class trelVPN {
public:
    explicit trelVPN(const Args& args);      // start-up: files, configuration, probes (session.cpp)
    trelVPN* enter();                        // login dialogue of a connect (session.cpp); nullptr on failure
    void processRequest(RequestHandler handler);  // carries out the run's one request through its handler
    void close(std::exception_ptr failure);  // stops the spinner, saves what the run keeps (session.cpp)
    // The process status of a request that ended normally: the network check's verdict, else 0.
    int requestStatus() const { return requestResult; }

    // The tunnel's events, a thin switch onto the tunnel owner: "connect"
    // starts the daemon on the profile (direct: the gateway's own path) and
    // gives whether the tunnel came up; "disconnect" ends the connection and
    // says so; "status" prints the status in the form the command line asked
    // (one JSON object with --json, else the text), then ends the connection
    // when nothing is up and no watcher is bringing it up.
    bool openvpn(const std::string& event, bool direct = false);
    // A clear removed the files: close writes nothing back.
    void forgetFiles();
    // The tunnel events the NAT traversal uses on the paths it punches.
    TunnelEvents tunnelEvents();

    const Args args;
    NetworkIdentity network;   // the interface of the default route (activeNetworkMAC, activeNetworkIP)
    ConfigFile config;
    Credentials credentials;
    GatewayClient gateway{config};
    DeviceChoice device{config, gateway};
    TunnelDaemon tunnel;
    Spinner spinner;
    NatTraversal traversal{config, gateway, tunnel, network, spinner};

private:
    // The session as it appears in traces: "<trelVPN object at 0x...>".
    std::string selfText() const;
    // The facts a status shows, read now.
    StatusFacts statusFacts() const;
    void prepareFiles();
    void prepareStateDir();
    void readNetwork();  // fills network, once a run
    void prepareUnattended();
    void offerToEndActiveConnection();
    void endConnection();
    void saveUserFiles();

    int requestResult = 0;   // what requestStatus() gives
    bool cleared = false;    // a clear removed the directories: close writes nothing back
    bool unattended = false; // a watcher without a terminal: nobody to ask
    bool networkRead = false; // network holds what the start-up or a later need read
};
