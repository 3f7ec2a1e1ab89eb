// What every HTTPS exchange with the gateway shares: where the gateway is
// (GatewayEndpoint, read from the configuration by store/configrules.h) and
// which certificates it must present. The network check uses the same, so it
// trusts exactly what a connect trusts.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/modules/https_api.h"
#include "client/store/configrules.h"

// The authorities a gateway's certificate must chain to, as the HTTPS
// module's caBlob: "" keeps the system's own; with an extra bundle in the
// installation settings, the system's followed by that bundle.
std::string gatewayTrust();

// The HTTPS module's functions; the first call loads the module (Failure when
// it cannot be found), nullptr when libcurl could not be initialised.
const VsHttpsApi* httpsModule();
// The module's interrupt callback: non-zero once the user pressed Ctrl-C.
int interruptedForModule();

// One request to the gateway as the transport carries it.
struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;  // whole header lines
    bool post = false;                 // the body goes as a POST; otherwise a GET
    std::string body;
    bool freshConnection = false;      // drop kept connections first
};

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// A failure to talk to the gateway, with its description for the log, the
// step that failed (a VsHttpsFailure) and, for an answer that is no
// envelope, its HTTP status.
struct TransportError {
    std::string description;
    int failure = VS_HTTPS_FAILED_OTHER;
    long httpStatus = 0;
};

// The cause of a failed exchange with the gateway at server (host) and port,
// for people: which step failed and how.
std::string unreachableCause(const TransportError& error, const std::string& server, const std::string& port);

// How requests reach the gateway. The program's is the HTTPS module; a unit
// test gives the gateway client one that answers from a table.
class GatewayTransport {
public:
    virtual ~GatewayTransport() = default;
    // The answer with any HTTP status; throws TransportError when there is
    // none, KeyboardInterrupt on an interrupt.
    virtual HttpAnswer perform(const HttpRequest& request) = 0;
};

// The HTTPS module's transport, with the gateway's trust and time limits.
GatewayTransport& httpsTransport();
