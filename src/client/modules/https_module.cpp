// The HTTPS module: one libcurl exchange per call, behind the plain
// interface of https_api.h. Loaded only by runs that talk to the gateway.
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client/modules/https_api.h"
#include "utils/modules/interface.h"

namespace {

struct Exchange {
    const VsHttpsRequest* request;
    std::string answer;
};

size_t collect(char* data, size_t size, size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    if (exchange->answer.size() + size * count > exchange->request->maxAnswerBytes) return 0;
    exchange->answer.append(data, size * count);
    return size * count;
}

int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(self)->request->interrupted() ? 1 : 0;
}

void describe(char (&error)[512], const std::string& text) { std::snprintf(error, sizeof error, "%s", text.c_str()); }
void describe(VsHttpsAnswer* answer, const std::string& text) { describe(answer->error, text); }

std::string failureText(CURLcode rc, const char* errorText) {
    std::string description = curl_easy_strerror(rc);
    if (errorText[0] != '\0') description += ": " + std::string(errorText);
    return description;
}

// The step that failed, from libcurl's code and how far the exchange got:
// a time-out before the TCP connection is a failure to connect, one before
// the end of the handshake a TLS failure.
int failureStep(CURLcode rc, CURL* easy) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return VS_HTTPS_FAILED_RESOLVE;
        case CURLE_COULDNT_CONNECT: return VS_HTTPS_FAILED_CONNECT;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return VS_HTTPS_FAILED_TLS;
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0, handshaken = 0;
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
            curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
            return connected == 0 ? VS_HTTPS_FAILED_CONNECT : handshaken == 0 ? VS_HTTPS_FAILED_TLS
                                                                              : VS_HTTPS_FAILED_ANSWER;
        }
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE: return VS_HTTPS_FAILED_ANSWER;
        default: return VS_HTTPS_FAILED_OTHER;
    }
}

// HTTPS only, the peer's certificate and host name verified; caBlob, when
// given, replaces the library's own authorities. The blob must outlive the transfer.
void applyTrust(CURL* easy, const char* caBlob, size_t caBlobLength) {
    if (caBlob) {
        curl_blob blob{const_cast<char*>(caBlob), caBlobLength, CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // No signals from libcurl: the spinner thread and the watchdog's alarm share the process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
}

int performWith(CURL* easy, curl_slist* headers, const VsHttpsRequest* request, VsHttpsAnswer* answer) {
    Exchange exchange{request, {}};
    char errorText[CURL_ERROR_SIZE] = "";
    if (request->body) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->body);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->bodyLength));
    }
    applyTrust(easy, request->caBlob, request->caBlobLength);
    curl_easy_setopt(easy, CURLOPT_URL, request->url);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, request->connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, request->totalTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);

    CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) {
        describe(answer, failureText(rc, errorText));
        answer->failure = failureStep(rc, easy);
        return 1;
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer->status);
    answer->body = static_cast<char*>(std::malloc(exchange.answer.size() + 1));
    if (!answer->body) {
        describe(answer, "out of memory for the answer");
        return 1;
    }
    std::memcpy(answer->body, exchange.answer.data(), exchange.answer.size());
    answer->body[exchange.answer.size()] = '\0';
    answer->bodyLength = exchange.answer.size();
    return 0;
}

// One handle for all the requests of a run: the connection to the gateway,
// its TLS session and the loaded authorities are kept between them, so a
// connect makes one TLS handshake rather than one per request. Only the
// thread of the session makes requests. Resetting its options after each
// exchange keeps the open connection. A fresh handle drops every kept
// connection: after a network change they may lead nowhere.
CURL* runHandle(bool fresh) {
    static CURL* easy = curl_easy_init();
    if (fresh && easy) {
        curl_easy_cleanup(easy);
        easy = curl_easy_init();
    }
    return easy;
}

int perform(const VsHttpsRequest* request, VsHttpsAnswer* answer) {
    answer->status = 0;
    answer->body = nullptr;
    answer->bodyLength = 0;
    answer->error[0] = '\0';
    answer->failure = VS_HTTPS_FAILED_OTHER;
    CURL* easy = runHandle(request->freshConnection != 0);
    if (!easy) {
        describe(answer, "the HTTP client could not be initialised");
        return 1;
    }
    curl_slist* headers = nullptr;
    for (size_t i = 0; i < request->headerCount; ++i) {
        curl_slist* grown = curl_slist_append(headers, request->headers[i]);
        if (!grown) {
            curl_slist_free_all(headers);
            describe(answer, "out of memory for the request headers");
            return 1;
        }
        headers = grown;
    }
    int failed = performWith(easy, headers, request, answer);
    curl_easy_reset(easy);  // it pointed at the headers, buffers and blob of this call
    curl_slist_free_all(headers);
    return failed;
}

void freeBody(char* body) { std::free(body); }

int handshakeInterrupted(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const VsHttpsHandshake*>(self)->interrupted() ? 1 : 0;
}

int handshake(const VsHttpsHandshake* request, VsHttpsHandshakeResult* result) {
    result->tlsSeconds = 0;
    result->error[0] = '\0';
    CURL* easy = curl_easy_init();
    if (!easy) {
        describe(result->error, "the HTTP client could not be initialised");
        return 1;
    }
    curl_slist* resolve = request->resolve ? curl_slist_append(nullptr, request->resolve) : nullptr;
    char errorText[CURL_ERROR_SIZE] = "";
    applyTrust(easy, request->caBlob, request->caBlobLength);
    curl_easy_setopt(easy, CURLOPT_URL, request->url);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, request->connectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request->totalTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, handshakeInterrupted);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, request);
    const CURLcode rc = curl_easy_perform(easy);
    curl_off_t connect = 0, appconnect = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appconnect);
    result->tlsSeconds = appconnect > connect ? static_cast<double>(appconnect - connect) / 1e6 : 0;
    if (rc != CURLE_OK) describe(result->error, failureText(rc, errorText));
    curl_slist_free_all(resolve);
    curl_easy_cleanup(easy);
    return rc == CURLE_OK ? 0 : 1;
}

const VsHttpsApi API = {perform, freeBody, handshake};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VsHttpsApi* vorlanHttpsApi(void) {
    // Once, before the first exchange; the program has one thread doing requests.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialised ? &API : nullptr;
}

VS_MODULE_INTERFACE_EXPORT
