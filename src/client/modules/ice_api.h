// The interface of the ICE module (libnice and GLib), opened at first use so
// that runs which never negotiate do not load those libraries. Plain C types
// only: nothing but these functions and structures crosses the boundary.
#pragma once
#include <stddef.h>

extern "C" {

typedef struct VsIceLoop VsIceLoop;
typedef struct VsIceAgent VsIceAgent;

// What the module calls back in the program.
struct VsIceHost {
    // Non-zero once a keyboard interrupt is pending.
    int (*interrupted)(void);
    // A log message of GLib or libnice; level in the program's numbering
    // (10 debug ... 50 critical), file "" and line 0 when unknown.
    void (*libraryLog)(int level, const char* domain, const char* file, int line, const char* func,
                       const char* message);
};

enum VsIceState { VS_ICE_PENDING = 0, VS_ICE_CONNECTED = 1, VS_ICE_FAILED = 2 };
enum VsIceAgentError { VS_ICE_NO_AGENT = 1, VS_ICE_NO_LOCAL_ADDRESS = 2, VS_ICE_NO_STREAM = 3 };
enum VsIceWait { VS_ICE_TIMEOUT = 0, VS_ICE_DONE = 1, VS_ICE_INTERRUPTED = -1 };

struct VsIceApi {
    // The largest number of remote candidates the agent takes per component.
    size_t maxRemoteCandidates;
    // Routes GLib's and libnice's messages to host->libraryLog.
    void (*routeLogging)(void);
    // Turns libnice's own debug lines on.
    void (*enableDebug)(void);

    VsIceLoop* (*loopNew)(void);
    void (*loopFree)(VsIceLoop*);
    // The loop's GMainContext, for code that attaches its own sources.
    void* (*loopContext)(VsIceLoop*);
    // Runs the loop until done(arg) is non-zero, the seconds have passed or
    // an interrupt is pending; done must not throw.
    int (*loopRun)(VsIceLoop*, int (*done)(void*), void* arg, double seconds);

    // NULL with *error set when the agent cannot be made. stunAddress ""
    // gathers host candidates only; localAddress "" uses every interface.
    VsIceAgent* (*agentNew)(VsIceLoop*, const char* stunAddress, unsigned stunPort, const char* localAddress,
                            int* error);
    // Frees the agent and its sockets.
    void (*agentFree)(VsIceAgent*);
    // The raw libnice agent, for traces and tests.
    void* (*agentHandle)(VsIceAgent*);
    int (*gatherStart)(VsIceAgent*);
    int (*gathered)(VsIceAgent*);
    // The local candidates as SDP attribute lines, NULL-terminated; freed with freeLines.
    char** (*localLines)(VsIceAgent*);
    void (*freeLines)(char**);
    // The local user name fragment (password 0) or password (1); freed with freeText.
    char* (*localCredential)(VsIceAgent*, int password);
    void (*freeText)(char*);
    int (*setRemoteCredentials)(VsIceAgent*, const char* username, const char* password);
    // Hands SDP attribute lines to the agent, which starts its checks.
    // Returns the number taken, or -1 with *bad the index of an unreadable line.
    int (*setRemoteCandidates)(VsIceAgent*, const char* const* lines, size_t count, size_t* bad);
    int (*state)(VsIceAgent*);
    int (*send)(VsIceAgent*, const char* bytes, size_t length);
    // Non-zero when a datagram is queued. The queue holds VS_ICE_QUEUE_LIMIT
    // datagrams at most: later ones are dropped, as a full socket buffer drops them.
    int (*pending)(VsIceAgent*);
    // Takes the oldest queued datagram; freed with freeText. NULL when none.
    char* (*takeDatagram)(VsIceAgent*, size_t* length);
    // The remote side of the pair the checks selected: its address (into a
    // buffer of size bytes) and port. 0 when no pair is selected yet.
    int (*selectedRemote)(VsIceAgent*, char* address, size_t size, unsigned* port);

    // Gathers a relayed candidate too, allocated at the TURN server (UDP,
    // long-term credentials); before gatherStart. The agent keeps the
    // allocation and its permissions fresh itself.
    int (*setRelay)(VsIceAgent*, const char* address, unsigned port, const char* username, const char* password);
    // A duplicate of the UDP socket the relayed candidate was allocated
    // from (the selected pair's base once there is one), closed on exec; -1
    // when it cannot be told.
    int (*relaySocket)(VsIceAgent*);
};

#define VS_ICE_QUEUE_LIMIT 64

// The one symbol the module exports.
typedef const VsIceApi* (*VsIceEntry)(const VsIceHost* host);
#define VS_ICE_ENTRY "vorlanIceApi"
}
