// The interface of the HTTPS module (libcurl), opened at the first gateway
// request so that runs which never talk to the gateway do not load libcurl.
// Plain C types only: nothing but these functions and structures crosses
// the boundary.
#pragma once
#include <stddef.h>

extern "C" {

struct VsHttpsRequest {
    const char* url;
    const char* const* headers;  // whole header lines
    size_t headerCount;
    const char* body;            // NULL: a GET request
    size_t bodyLength;
    const char* caBlob;          // NULL: the library's own trusted authorities
    size_t caBlobLength;
    long connectTimeoutSeconds;
    long totalTimeoutSeconds;
    size_t maxAnswerBytes;       // a longer answer fails the exchange
    int (*interrupted)(void);    // non-zero aborts the exchange
    int freshConnection;         // non-zero: drop the kept connections first (the network changed)
};

// Which step of an exchange failed, so that a user can be told where to look.
enum VsHttpsFailure {
    VS_HTTPS_FAILED_OTHER = 0,
    VS_HTTPS_FAILED_RESOLVE,     // the host name did not resolve
    VS_HTTPS_FAILED_CONNECT,     // no TCP connection (refused, unreachable, timed out)
    VS_HTTPS_FAILED_TLS,         // the TLS handshake or the certificate check failed
    VS_HTTPS_FAILED_ANSWER,      // connected, but no complete answer came
};

struct VsHttpsAnswer {
    long status;
    char* body;                  // freed with freeBody
    size_t bodyLength;
    char error[512];             // why the exchange failed, when it did
    int failure;                 // a VsHttpsFailure, when it failed
};

// A TLS handshake with a server and nothing more (the network check).
struct VsHttpsHandshake {
    const char* url;
    const char* resolve;         // "host:port:address[,address]" pinned, or NULL
    const char* caBlob;          // as in VsHttpsRequest
    size_t caBlobLength;
    long connectTimeoutMs;
    long totalTimeoutMs;         // the whole handshake, its own connect included
    int (*interrupted)(void);
};

struct VsHttpsHandshakeResult {
    double tlsSeconds;           // from the TCP connection to the end of the handshake
    char error[512];             // why it failed, when it did
};

struct VsHttpsApi {
    // 0 on an answer (any HTTP status), non-zero with answer->error set otherwise.
    int (*perform)(const VsHttpsRequest* request, VsHttpsAnswer* answer);
    void (*freeBody)(char* body);
    // 0 when the handshake completed with a trusted certificate for the host.
    int (*handshake)(const VsHttpsHandshake* request, VsHttpsHandshakeResult* result);
};

// The one symbol the module exports.
typedef const VsHttpsApi* (*VsHttpsEntry)(void);
#define VS_HTTPS_ENTRY "vorlanHttpsApi"
}
