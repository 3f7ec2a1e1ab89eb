// The allocation test against the relay: one Allocate with the installation's
// credentials, bounded in time, then the allocation deleted again. A connect
// makes it before the relayed negotiation, so that a relay that cannot serve
// is named with its reason; the network check makes it as its relay item.
#pragma once
#include <string>

#include "utils/settings.h"

struct RelayProbe {
    enum class Result { Allocated, CredentialsRefused, AllocationRefused, Unreachable };
    Result result = Result::Unreachable;
    std::string address;  // the relay's IPv4 address, once its name resolved
    std::string relayed;  // the relayed address:port the relay gave (Allocated)
    std::string reason;   // why not, for the console: names no credential
    double seconds = 0;   // from the first request to the last answer
};

// Allocates at host:port (a name or an IPv4 literal) from an ephemeral UDP
// port and deletes the allocation again; every wait together (the name's
// resolution included) ends within limitMs.
RelayProbe probeRelay(const std::string& host, unsigned port, const RelayCredentials& credentials, int limitMs);

// The one line of a relay that cannot serve:
// "The relay H:P refused the credentials of the installation settings (401 Unauthorized)!"
std::string relayFailureLine(const std::string& relay, const RelayProbe& probe);

// Seconds with three decimals, as the traces give a probe's time.
std::string millisText(double seconds);
