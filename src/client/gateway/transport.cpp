#include "client/gateway/transport.h"

#include <fstream>
#include <sstream>

#include "client/store/jsonfields.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/modules.h"
#include "utils/printable.h"
#include "utils/safefile.h"
#include "utils/settings.h"

namespace {

// Time limits of one exchange. A gateway that cannot be reached is given 10 s to accept
// the connection; the whole exchange (TLS handshake and answer included) must end within
// 30 s. Together they keep a silent gateway from holding the run for a minute or more,
// while a slow but working gateway still has ample time.
constexpr long CONNECT_TIMEOUT_S = 10;
constexpr long TOTAL_TIMEOUT_S = 30;
// An answer larger than this is no envelope of ours; stop reading instead of filling memory.
constexpr size_t MAX_ANSWER_BYTES = 16u << 20;

const char* const SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

std::string readOptionalFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string gatewayTrust() {
    const std::string extraAuthorities = caBundlePath();
    if (extraAuthorities.empty()) return "";
    // The system's authorities stay trusted beside the private cloud's own.
    return readOptionalFile(SYSTEM_CA_BUNDLE) + "\n" + safeReadFile(extraAuthorities) + "\n";
}

const VsHttpsApi* httpsModule() {
    static const VsHttpsApi* api = reinterpret_cast<VsHttpsEntry>(moduleSymbol(HTTPS_MODULE, VS_HTTPS_ENTRY))();
    return api;
}

int interruptedForModule() { return interruptPending() ? 1 : 0; }

namespace {

class HttpsTransport : public GatewayTransport {
public:
    HttpAnswer perform(const HttpRequest& request) override {
        const VsHttpsApi* module = httpsModule();
        if (!module) throw TransportError{"the HTTP client could not be initialised"};
        const std::string caBlob = gatewayTrust();
        std::vector<const char*> lines;
        for (const auto& line : request.headers) lines.push_back(line.c_str());
        VsHttpsRequest call{request.url.c_str(),
                            lines.data(),
                            lines.size(),
                            request.post ? request.body.c_str() : nullptr,
                            request.body.size(),
                            caBlob.empty() ? nullptr : caBlob.data(),
                            caBlob.size(),
                            CONNECT_TIMEOUT_S,
                            TOTAL_TIMEOUT_S,
                            MAX_ANSWER_BYTES,
                            interruptedForModule,
                            request.freshConnection ? 1 : 0};
        VsHttpsAnswer answer{};
        const int failed = module->perform(&call, &answer);
        checkInterrupt();
        if (failed) throw TransportError{answer.error, answer.failure};
        std::string body(answer.body, answer.bodyLength);
        module->freeBody(answer.body);
        return {answer.status, std::move(body)};
    }
};

}  // namespace

std::string unreachableCause(const TransportError& error, const std::string& server, const std::string& port) {
    const std::string at = printable(server) + ":" + printable(port);
    const std::string how = printable(error.description);
    switch (error.failure) {
        case VS_HTTPS_FAILED_RESOLVE: return "the name " + printable(server) + " could not be resolved (" + how + ")";
        case VS_HTTPS_FAILED_CONNECT: return "no connection to " + at + " could be made (" + how + ")";
        case VS_HTTPS_FAILED_TLS: return "the TLS handshake with " + at + " failed (" + how + ")";
        case VS_HTTPS_FAILED_ANSWER: return at + " gave no complete answer (" + how + ")";
    }
    if (error.httpStatus) return at + " answered with HTTP status " + std::to_string(error.httpStatus) + ", not with JSON";
    return how;
}

GatewayTransport& httpsTransport() {
    static HttpsTransport transport;
    return transport;
}
