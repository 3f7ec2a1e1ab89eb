// The few TURN messages (RFC 8656 over UDP, long-term credentials of
// RFC 8489) that the client sends itself: an Allocate to learn whether the
// relay takes the installation's credentials and gives an allocation, and a
// Refresh with lifetime 0 that deletes it again. The relayed tunnel's own
// allocation is made and kept by the ICE agent of the forwarder.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using TurnTransaction = std::array<uint8_t, 12>;

// What a request carries once the server has named its realm and nonce.
struct TurnAuth {
    std::string username, realm, nonce;
    std::string key;  // MD5(username ":" realm ":" password), turnKey()
};
std::string turnKey(const std::string& username, const std::string& realm, const std::string& password);

// An Allocate request for a UDP relay; with auth it carries USERNAME, REALM,
// NONCE and MESSAGE-INTEGRITY.
std::vector<uint8_t> turnAllocateRequest(const TurnTransaction& id, const TurnAuth* auth);
// A Refresh request with the lifetime given (0 deletes the allocation).
std::vector<uint8_t> turnRefreshRequest(const TurnTransaction& id, const TurnAuth& auth, unsigned lifetime);

// The methods whose answers parseTurnAnswer reads.
constexpr uint16_t TURN_ALLOCATE = 0x0003;
constexpr uint16_t TURN_REFRESH = 0x0004;

// What an answer says. Every text in it comes from the network.
struct TurnAnswer {
    bool success = false;
    int errorCode = 0;        // ERROR-CODE of an error answer, 0 when it has none
    std::string reason;       // its reason phrase, as sent
    std::string realm, nonce;
    std::string relayedAddress;  // XOR-RELAYED-ADDRESS (IPv4), "" when absent
    unsigned relayedPort = 0;
};
// Reads a datagram as the success or error answer to transaction id of
// method. False, with why, for anything else.
bool parseTurnAnswer(const uint8_t* data, size_t size, const TurnTransaction& id, uint16_t method,
                     TurnAnswer& out, std::string& why);

// What an Allocate answer asks of the client next.
enum class TurnStep {
    Authenticate,        // the first challenge (401 with realm and nonce): send the credentials
    RenewNonce,          // 438 Stale Nonce with a new nonce: send again, once
    Allocated,           // a relayed address was given
    CredentialsRefused,  // the credentials sent were refused (401 again, 441)
    AllocationRefused,   // any other refusal, or a success without a relayed address
};
// authenticated: the request answered carried the credentials; renewed: a
// stale nonce was already renewed once.
TurnStep nextTurnStep(const TurnAnswer& answer, bool authenticated, bool renewed);
// The refusal as the user sees it: "401 Unauthorized", the server's phrase
// made printable and cut short; "a success without a relayed address".
std::string turnRefusalText(const TurnAnswer& answer);
