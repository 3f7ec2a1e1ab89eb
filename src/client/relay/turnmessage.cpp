/*
 * Builds the TURN requests and indications as bytes and reads what the relay sends back; it opens
 * no socket and keeps no state between calls. A STUN message starts with header, grows through
 * attribute, which keeps the length field right, and, where it carries credentials, is closed by
 * authenticate, after which nothing may be added. On the way in, classifyTurnDatagram sorts
 * datagrams by kind, while parseTurnAnswer checks an answer against its request and collects its
 * attributes. nextTurnStep then turns an Allocate answer into the client's next action.
 */
#include "client/relay/turnmessage.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>

#include "utils/cipher.h"
#include "utils/failure.h"
#include "utils/printable.h"
#include "utils/stunwire.h"

namespace {

constexpr size_t HEADER = STUN_HEADER_SIZE;
// The class bits are or-ed into the method: an Allocate, 0x0003, is answered by 0x0103 or 0x0113.
constexpr uint16_t SUCCESS_CLASS = 0x0100;
constexpr uint16_t ERROR_CLASS = 0x0110;
constexpr uint16_t BINDING_INDICATION = 0x0011;
constexpr uint16_t SEND_INDICATION = 0x0016;
constexpr uint16_t DATA_INDICATION = 0x0017;
// Attribute types are numbered apart from message types, so 0x0016 can be both SEND_INDICATION and
// XOR_RELAYED_ADDRESS.
constexpr uint16_t USERNAME = 0x0006;
constexpr uint16_t CHANNEL_NUMBER = 0x000C;
constexpr uint16_t XOR_PEER_ADDRESS = 0x0012;
constexpr uint16_t DATA = 0x0013;
constexpr uint16_t MESSAGE_INTEGRITY = 0x0008;
constexpr uint16_t ERROR_CODE = 0x0009;
constexpr uint16_t LIFETIME = 0x000D;
constexpr uint16_t REALM = 0x0014;
constexpr uint16_t NONCE = 0x0015;
constexpr uint16_t XOR_RELAYED_ADDRESS = 0x0016;
constexpr uint16_t REQUESTED_TRANSPORT = 0x0019;
constexpr uint8_t TRANSPORT_UDP = 17;
constexpr size_t INTEGRITY_LENGTH = 20;
constexpr size_t CHANNEL_HEADER = 4;
// A reason phrase longer than this is cut: it is shown on one console line.
constexpr size_t REASON_LIMIT = 60;
// Error codes (RFC 8489, RFC 8656).
constexpr int UNAUTHORIZED = 401;
constexpr int STALE_NONCE = 438;
constexpr int WRONG_CREDENTIALS = 441;


void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

// The port is xored with the upper half of the cookie: 3478 (0x0D96) travels as 0x2C84. The braces
// build the string from a list of bytes, so zero bytes are kept.
std::string xorAddress(const TurnPeer& peer) {
    const uint16_t port = peer.port ^ (STUN_MAGIC_COOKIE >> 16);
    const uint32_t address = peer.address ^ STUN_MAGIC_COOKIE;
    return std::string{0,
                       static_cast<char>(STUN_FAMILY_IPV4),
                       static_cast<char>(port >> 8),
                       static_cast<char>(port),
                       static_cast<char>(address >> 24),
                       static_cast<char>(address >> 16),
                       static_cast<char>(address >> 8),
                       static_cast<char>(address)};
}

void setLength(std::vector<uint8_t>& msg, size_t length) {
    msg[2] = static_cast<uint8_t>(length >> 8);
    msg[3] = static_cast<uint8_t>(length);
}

std::vector<uint8_t> header(uint16_t type, const TurnTransaction& id) {
    std::vector<uint8_t> msg;
    put16(msg, type);
    put16(msg, 0);
    put32(msg, STUN_MAGIC_COOKIE);
    msg.insert(msg.end(), id.begin(), id.end());
    return msg;
}

// The attribute's own length leaves out the padding, while the message length counts it: a 5-byte
// value is written with length 5 and adds 4 + 5 + 3 = 12 bytes.
void attribute(std::vector<uint8_t>& msg, uint16_t type, const std::string& value) {
    put16(msg, type);
    put16(msg, static_cast<uint16_t>(value.size()));
    msg.insert(msg.end(), value.begin(), value.end());
    while (msg.size() % 4) msg.push_back(0);
    setLength(msg, msg.size() - HEADER);
}

// USERNAME, REALM, NONCE and, last, MESSAGE-INTEGRITY over everything before
// it, with the length counting the integrity attribute already.
void authenticate(std::vector<uint8_t>& msg, const TurnAuth& auth) {
    attribute(msg, USERNAME, auth.username);
    attribute(msg, REALM, auth.realm);
    attribute(msg, NONCE, auth.nonce);
    // The MAC covers the header too, so the length needs its final value before the hashing: a
    // message of 100 bytes gets 100 - 20 + 24 = 104 and ends up 124 bytes long.
    setLength(msg, msg.size() - HEADER + 4 + INTEGRITY_LENGTH);
    const std::string mac = hmacSha1(auth.key, std::string(msg.begin(), msg.end()));
    put16(msg, MESSAGE_INTEGRITY);
    put16(msg, INTEGRITY_LENGTH);
    msg.insert(msg.end(), mac.begin(), mac.end());
}

void readAttribute(uint16_t type, const uint8_t* v, size_t length, TurnAnswer& out) {
    const std::string text(reinterpret_cast<const char*>(v), length);
    if (type == ERROR_CODE && length >= 4) {
        // A class of 3 to 6 and a number below 100; anything else is no code.
        const int errorClass = v[2] & 0x07;
        if (errorClass < 3 || errorClass > 6 || v[3] > 99) return;
        // Class 4 and number 38 give 438. A pair turned down above leaves errorCode as it was,
        // normally 0, and parseTurnAnswer rejects an error answer with 0.
        out.errorCode = errorClass * 100 + v[3];
        out.reason = text.substr(4);
    } else if (type == REALM) {
        out.realm = text;
    } else if (type == NONCE) {
        out.nonce = text;
    } else if (type == XOR_RELAYED_ADDRESS) {
        uint32_t address = 0;
        uint16_t port = 0;
        // With no readable IPv4 address relayedAddress stays empty, and nextTurnStep counts the
        // success as a refusal.
        if (!stunIPv4Address(v, length, true, address, port)) return;
        out.relayedPort = port;
        out.relayedAddress = ipv4Text(address);
    }
}

}  // namespace

TurnTransaction newTurnTransaction() {
    TurnTransaction id{};
    if (getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
        throw Failure("No random bytes for a TURN transaction");
    return id;
}

// The realm comes from the server, so the key can be made only after the first challenge.
std::string turnKey(const std::string& username, const std::string& realm, const std::string& password) {
    return md5Bytes(username + ":" + realm + ":" + password);
}

std::vector<uint8_t> turnAllocateRequest(const TurnTransaction& id, const TurnAuth* auth) {
    std::vector<uint8_t> msg = header(TURN_ALLOCATE, id);
    attribute(msg, REQUESTED_TRANSPORT, std::string{static_cast<char>(TRANSPORT_UDP), 0, 0, 0});
    // Without auth the request goes out bare, to draw the 401 that brings the realm and nonce.
    if (auth) authenticate(msg, *auth);
    return msg;
}

std::vector<uint8_t> turnRefreshRequest(const TurnTransaction& id, const TurnAuth* auth, unsigned lifetime) {
    std::vector<uint8_t> msg = header(TURN_REFRESH, id);
    attribute(msg, LIFETIME, std::string{static_cast<char>(lifetime >> 24), static_cast<char>(lifetime >> 16),
                                         static_cast<char>(lifetime >> 8), static_cast<char>(lifetime)});
    if (auth) authenticate(msg, *auth);
    return msg;
}

std::vector<uint8_t> turnChannelBindRequest(const TurnTransaction& id, const TurnAuth& auth, uint16_t channel,
                                            const TurnPeer& peer) {
    std::vector<uint8_t> msg = header(TURN_CHANNEL_BIND, id);
    // Two bytes of channel, then two reserved ones. The channel is written as given; keeping it
    // between TURN_FIRST_CHANNEL and TURN_LAST_CHANNEL is up to the caller.
    attribute(msg, CHANNEL_NUMBER, std::string{static_cast<char>(channel >> 8), static_cast<char>(channel), 0, 0});
    attribute(msg, XOR_PEER_ADDRESS, xorAddress(peer));
    authenticate(msg, auth);
    return msg;
}

std::vector<uint8_t> turnPermissionRequest(const TurnTransaction& id, const TurnAuth& auth, const TurnPeer& peer) {
    std::vector<uint8_t> msg = header(TURN_CREATE_PERMISSION, id);
    attribute(msg, XOR_PEER_ADDRESS, xorAddress(peer));
    authenticate(msg, auth);
    return msg;
}

std::vector<uint8_t> turnKeepalive(const TurnTransaction& id) { return header(BINDING_INDICATION, id); }

// data must not point into out, which is cleared first, and size must fit the 16-bit length field.
// A payload of 1400 bytes becomes 1404 as ChannelData and 1436 as a Send indication.
void turnWrapData(uint16_t channel, const TurnPeer& peer, const TurnTransaction& id, const uint8_t* data,
                  size_t size, std::vector<uint8_t>& out) {
    out.clear();
    if (channel) {
        // Over UDP a ChannelData message needs no padding (RFC 8656, 12.5).
        put16(out, channel);
        put16(out, static_cast<uint16_t>(size));
        out.insert(out.end(), data, data + size);
        return;
    }
    out = header(SEND_INDICATION, id);
    attribute(out, XOR_PEER_ADDRESS, xorAddress(peer));
    attribute(out, DATA, std::string(reinterpret_cast<const char*>(data), size));
}

bool isStunMessage(const uint8_t* data, size_t size) {
    // The size test comes first, as the reads after it need a whole header.
    return size >= HEADER && (data[0] & 0xC0) == 0 && stunRead32(data + 4) == STUN_MAGIC_COOKIE &&
           HEADER + stunRead16(data + 2) == size && stunRead16(data + 2) % 4 == 0;
}

TurnInbound classifyTurnDatagram(const uint8_t* data, size_t size) {
    TurnInbound in;
    if (size >= CHANNEL_HEADER && (data[0] & 0xC0) == 0x40) {
        const uint16_t channel = stunRead16(data), length = stunRead16(data + 2);
        // A length below the bytes present is accepted and the rest ignored: a 12-byte datagram
        // with length 5 yields 5 bytes. One that claims more than arrived stays Other.
        if (channel > TURN_LAST_CHANNEL || length > size - CHANNEL_HEADER) return in;
        in.kind = TurnInbound::Kind::ChannelData;
        in.channel = channel;
        in.data = data + CHANNEL_HEADER;
        in.size = length;
        return in;
    }
    if (!isStunMessage(data, size)) return in;
    const uint16_t type = stunRead16(data);
    // These two bits hold the class alone; the method and the transaction are left for
    // parseTurnAnswer to check.
    if ((type & 0x0110) == 0x0100 || (type & 0x0110) == 0x0110) {
        in.kind = TurnInbound::Kind::Answer;
        return in;
    }
    if (type != DATA_INDICATION) return in;
    // Filled apart from in, so that an early return below gives Other and not a half-read
    // indication.
    TurnInbound indication;
    indication.kind = TurnInbound::Kind::DataIndication;
    bool hasPeer = false, hasData = false;
    for (size_t at = HEADER; at + 4 <= size;) {
        const uint16_t attr = stunRead16(data + at), attrLength = stunRead16(data + at + 2);
        // Rounds up to a multiple of 4: 5 becomes 8. The loop condition keeps the subtraction in
        // the next line from wrapping.
        const size_t padded = (attrLength + 3u) & ~size_t(3);
        if (padded > size - at - 4) return in;
        const uint8_t* v = data + at + 4;
        if (attr == XOR_PEER_ADDRESS && stunIPv4Address(v, attrLength, true, indication.peer.address,
                                                        indication.peer.port)) {
            hasPeer = true;
        } else if (attr == DATA) {
            indication.data = v;
            indication.size = attrLength;
            // A flag of its own, because a DATA attribute of length 0 counts as data too.
            hasData = true;
        }
        at += 4 + padded;
    }
    return hasPeer && hasData ? indication : in;
}

bool parseTurnAnswer(const uint8_t* data, size_t size, const TurnTransaction& id, uint16_t method,
                     TurnAnswer& out, std::string& why) {
    // Clears what an earlier answer left. After a false return out may be partly filled, so it is
    // to be used only on true.
    out = {};
    if (size < HEADER || (data[0] & 0xC0) != 0) return why = "not a STUN message", false;
    const size_t length = stunRead16(data + 2);
    if (stunRead32(data + 4) != STUN_MAGIC_COOKIE) return why = "no magic cookie", false;
    if (length % 4 || HEADER + length != size) return why = "a length that does not match the datagram", false;
    if (!std::equal(id.begin(), id.end(), data + 8)) return why = "another transaction", false;
    const uint16_t type = stunRead16(data);
    if (type == (method | SUCCESS_CLASS)) out.success = true;
    else if (type != (method | ERROR_CLASS)) return why = "not an answer to the request", false;
    for (size_t at = HEADER; at < size;) {
        if (size - at < 4) return why = "a truncated attribute", false;
        const uint16_t attr = stunRead16(data + at), attrLength = stunRead16(data + at + 2);
        const size_t padded = (attrLength + 3u) & ~size_t(3);
        if (padded > size - at - 4) return why = "a truncated attribute", false;
        readAttribute(attr, data + at + 4, attrLength, out);
        at += 4 + padded;
    }
    // Valid codes start at 300, so 0 means that none was read, and nextTurnStep would have nothing
    // to choose by.
    if (!out.success && out.errorCode == 0) return why = "an error answer without an error code", false;
    return true;
}

TurnStep nextTurnStep(const TurnAnswer& answer, bool authenticated, bool renewed) {
    if (answer.success) return answer.relayedAddress.empty() ? TurnStep::AllocationRefused : TurnStep::Allocated;
    const bool challenge = !answer.realm.empty() && !answer.nonce.empty();
    switch (answer.errorCode) {
        case UNAUTHORIZED:
            // A 401 to a request that already carried credentials, or one without a realm and
            // nonce, ends as CredentialsRefused, so the credentials are not sent over and over.
            if (!authenticated && challenge) return TurnStep::Authenticate;
            return TurnStep::CredentialsRefused;
        case WRONG_CREDENTIALS:
            return TurnStep::CredentialsRefused;
        case STALE_NONCE:
            // A second 438 ends as AllocationRefused, so a relay that calls every nonce stale
            // cannot keep probeRelay looping.
            if (authenticated && !renewed && !answer.nonce.empty()) return TurnStep::RenewNonce;
            return TurnStep::AllocationRefused;
    }
    return TurnStep::AllocationRefused;
}

std::string turnRefusalText(const TurnAnswer& answer) {
    if (answer.success) return "a success without a relayed address";
    // The cut comes before printable, so the limit counts bytes as the server sent them.
    std::string reason = printable(answer.reason.substr(0, REASON_LIMIT));
    // One line of plain words: printable keeps the tab, which a line of ours does not hold.
    std::replace(reason.begin(), reason.end(), '\t', ' ');
    // An empty phrase leaves the bare code, such as "438", without a trailing space.
    return std::to_string(answer.errorCode) + (reason.empty() ? "" : " " + reason);
}
