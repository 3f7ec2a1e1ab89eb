// STUN binding requests over one UDP socket, for the network check: the
// mapping a NAT gives this machine, and whether it keeps that mapping when the
// same local port talks to another address of the server.
#pragma once
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct StunAddress {
    std::string address;  // dotted IPv4, "" when absent
    unsigned port = 0;
    bool present() const { return !address.empty(); }
    bool operator==(const StunAddress&) const = default;
    std::string text() const { return address + ":" + std::to_string(port); }
};

// What a binding response says.
struct StunAnswer {
    StunAddress mapped;          // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
    StunAddress other;           // OTHER-ADDRESS
    StunAddress responseOrigin;  // RESPONSE-ORIGIN
};

using StunTransaction = std::array<uint8_t, 12>;

// The 20-byte binding request of a transaction.
std::vector<uint8_t> stunBindingRequest(const StunTransaction& id);
// Parses a datagram as the success response to transaction id. False, with
// why, for anything else: the datagram comes from the network and is trusted
// in nothing.
bool parseStunResponse(const uint8_t* data, size_t size, const StunTransaction& id, StunAnswer& out,
                       std::string& why);

// Why other, a server's OTHER-ADDRESS, must not be sent to, "" when it may:
// it must differ from the server's primary address in both address and
// port, and be a unicast address of some network. The server names it, so a
// hostile one could aim the probe at this machine's own services (loopback),
// at no one ("this network", port 0), or at many (multicast, broadcast,
// reserved); link-local addresses are the local link's alone. Private
// ranges pass: a STUN server inside a company or a lab has its second
// address there.
std::string otherAddressProblem(const StunAddress& primary, const StunAddress& other);

// One outcome of a binding.
struct StunBinding {
    bool answered = false;
    StunAnswer answer;
    double seconds = 0;  // from the first request to the answer
    std::string problem; // why there is no answer
};

class StunProbe {
public:
    // A UDP socket on an ephemeral local port; every binding uses it.
    StunProbe();
    ~StunProbe();
    StunProbe(const StunProbe&) = delete;
    StunProbe& operator=(const StunProbe&) = delete;

    // Sends binding requests to server (retransmitted) until a response
    // from exactly that address arrives or limitMs has passed.
    StunBinding bind(const StunAddress& server, int limitMs);
    unsigned localPort() const;

private:
    int fd_ = -1;
};
