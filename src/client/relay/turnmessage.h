// The TURN messages (RFC 8656 over UDP, long-term credentials of RFC 8489)
// that the program sends and reads itself: an Allocate to learn whether the
// relay takes the installation's credentials and gives an allocation; the
// Refresh, ChannelBind and CreatePermission that keep the relayed tunnel's
// allocation once the ICE agent that made it is gone; and the data the
// tunnel's datagrams travel in (ChannelData, Send and Data indications).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using TurnTransaction = std::array<uint8_t, 12>;
// A random transaction id; throws Failure when the system gives no random bytes.
TurnTransaction newTurnTransaction();

// What a request carries once the server has named its realm and nonce.
struct TurnAuth {
    std::string username, realm, nonce;
    std::string key;  // MD5(username ":" realm ":" password), turnKey()
};
std::string turnKey(const std::string& username, const std::string& realm, const std::string& password);

// An Allocate request for a UDP relay; with auth it carries USERNAME, REALM,
// NONCE and MESSAGE-INTEGRITY.
std::vector<uint8_t> turnAllocateRequest(const TurnTransaction& id, const TurnAuth* auth);
// A Refresh request with the lifetime given (0 deletes the allocation);
// without auth it only draws the server's realm and nonce.
std::vector<uint8_t> turnRefreshRequest(const TurnTransaction& id, const TurnAuth* auth, unsigned lifetime);

// A peer's IPv4 transport address, in host order.
struct TurnPeer {
    uint32_t address = 0;
    uint16_t port = 0;
    bool operator==(const TurnPeer&) const = default;
};
// The channel numbers a client may bind (RFC 8656, 12).
constexpr uint16_t TURN_FIRST_CHANNEL = 0x4000;
constexpr uint16_t TURN_LAST_CHANNEL = 0x4FFF;
// A ChannelBind of channel to peer; it also installs or refreshes the peer's
// permission.
std::vector<uint8_t> turnChannelBindRequest(const TurnTransaction& id, const TurnAuth& auth, uint16_t channel,
                                            const TurnPeer& peer);
// A CreatePermission for the peer's address.
std::vector<uint8_t> turnPermissionRequest(const TurnTransaction& id, const TurnAuth& auth, const TurnPeer& peer);

// The methods whose answers parseTurnAnswer reads.
constexpr uint16_t TURN_ALLOCATE = 0x0003;
constexpr uint16_t TURN_REFRESH = 0x0004;
constexpr uint16_t TURN_CREATE_PERMISSION = 0x0008;
constexpr uint16_t TURN_CHANNEL_BIND = 0x0009;
// The error of a ChannelBind whose channel or peer is bound otherwise.
constexpr int TURN_BAD_REQUEST = 400;
// The error of a request on a 5-tuple that holds no allocation.
constexpr int TURN_ALLOCATION_MISMATCH = 437;

// A Binding indication: the relay answers nothing, but the NATs on the way
// keep the client's mapping.
std::vector<uint8_t> turnKeepalive(const TurnTransaction& id);

// A datagram for the peer, into out (replacing its bytes): a ChannelData
// message when channel is bound, a Send indication (transaction id) when
// channel is 0.
void turnWrapData(uint16_t channel, const TurnPeer& peer, const TurnTransaction& id, const uint8_t* data,
                  size_t size, std::vector<uint8_t>& out);

// What a datagram from the relay is. data/size point into the datagram.
struct TurnInbound {
    enum class Kind { ChannelData, DataIndication, Answer, Other } kind = Kind::Other;
    uint16_t channel = 0;   // ChannelData
    TurnPeer peer;          // DataIndication: its XOR-PEER-ADDRESS
    const uint8_t* data = nullptr;
    size_t size = 0;
};
// Answer: a STUN success or error answer (for parseTurnAnswer); Other:
// anything else, a Data indication without an IPv4 peer or data among them.
TurnInbound classifyTurnDatagram(const uint8_t* data, size_t size);
// Whether a datagram is a STUN message (RFC 8489 framing and magic cookie):
// what the device's ICE agent sends, never the tunnel's own.
bool isStunMessage(const uint8_t* data, size_t size);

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
