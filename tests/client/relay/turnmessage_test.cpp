/*
 * Checks the TURN client's pure functions against fixed bytes, with no socket and no server.
 * Requests are turned into hex and compared with messages written out in full; answers go the
 * other way, from hex attributes through answer() into the parser and the classifier. What the
 * parser would return is then built by hand and fed to the step decision and the refusal text, so
 * those tests do not depend on parsing. The shared ID ties the two halves together: answer() uses
 * it by default and the parser is told to expect it.
 */
#include "client/relay/turnmessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Twelve distinct bytes, so a reordered or shortened transaction shows up in the expected hex as a
// break in 0102...0b0c.
const TurnTransaction ID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Writes two lowercase digits per byte, high half first: 0x2a gives "2a" and 0x05 keeps its zero
// as "05". The expected strings must therefore be lowercase as well.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) out += std::string{digits[b >> 4], digits[b & 15]};
    return out;
}

// The inverse of hex(), used to write datagrams as text. An empty string gives an empty vector,
// which is how answer() makes a message of a bare header.
std::vector<uint8_t> bytes(const std::string& hexText) {
    std::vector<uint8_t> out;
    // The bound i + 1 makes sure a whole pair is left to read; a single digit at the end is not
    // turned into a byte.
    for (size_t i = 0; i + 1 < hexText.size(); i += 2) out.push_back(std::stoi(hexText.substr(i, 2), nullptr, 16));
    return out;
}

// The requests against messages built independently from RFC 8489 (Python's
// hashlib and hmac): the integrity covers the header with the length that
// counts the integrity attribute itself.
TEST(TurnRequest, MatchesTheProtocolByteForByte) {
    const TurnAuth auth{"alice", "relay.lab", "abc123", turnKey("alice", "relay.lab", "secret")};
    EXPECT_EQ(hex(std::vector<uint8_t>(auth.key.begin(), auth.key.end())), "f303d985ec5294cf26520a8a38364237");
    // Without credentials the length is 8: one attribute with a 4-byte header and a 4-byte value,
    // whose first byte 0x11 is 17, the protocol number of UDP.
    EXPECT_EQ(hex(turnAllocateRequest(ID, nullptr)), "000300082112a4420102030405060708090a0b0c0019000411000000");
    // The length 0x48 is 72: transport 8, user name 12 (4 + 5 padded to 8), realm 16 (4 + 9 padded
    // to 12), nonce 12 (4 + 6 padded to 8) and integrity 24. The attribute lengths themselves stay
    // unpadded, so the user name says 5. The order matters too, as the integrity covers what
    // stands before it.
    EXPECT_EQ(hex(turnAllocateRequest(ID, &auth)),
              "000300482112a4420102030405060708090a0b0c001900041100000000060005616c6963650000000014000972656c61792e"
              "6c616200000000150006616263313233000000080014bc2753c2bfa0d1a0474d2bbac944849d5f494ff0");
    // A lifetime of 0 asks the server to give up the allocation at once; it must be sent as an
    // explicit zero value, not left out.
    EXPECT_EQ(hex(turnRefreshRequest(ID, &auth, 0)),
              "000400482112a4420102030405060708090a0b0c000d00040000000000060005616c6963650000000014000972656c61792e"
              "6c61620000000015000661626331323300000008001489977ffc71b067a3d7563f83d57858ac54359f32");
}

// Answers: header (type, length filled in), the transaction, attributes.
std::vector<uint8_t> answer(uint16_t type, const std::string& attributes, const TurnTransaction& id = ID) {
    std::vector<uint8_t> attrs = bytes(attributes);
    // The length field counts the attributes only, not the 20-byte header: RELAYED has 12 bytes,
    // so the field is 0x000c and the datagram has 32. Because it is derived here, the malformed
    // cases in the tables are wrong inside their attributes while the header still fits.
    std::vector<uint8_t> msg = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                                static_cast<uint8_t>(attrs.size() >> 8), static_cast<uint8_t>(attrs.size()),
                                0x21, 0x12, 0xa4, 0x42};
    msg.insert(msg.end(), id.begin(), id.end());
    msg.insert(msg.end(), attrs.begin(), attrs.end());
    return msg;
}

// ERROR-CODE 401 "Unauthorized", REALM "lab", NONCE "n1".
const std::string CHALLENGE = "0009001000000401556e617574686f72697a6564" "001400036c616200" "001500026e310000";
// XOR-RELAYED-ADDRESS 203.0.113.1:49152 (port ^ 0x2112, address ^ 0x2112a442).
const std::string RELAYED = "001600080001e112ea12d543";

// One datagram and what parsing it must give. The last three fields are compared only when parsed
// is true; rejected cases fill them with placeholders.
struct ParseCase {
    const char* name;
    std::vector<uint8_t> datagram;
    // The method of the request that was sent, not the type of the answer: an Allocate is answered
    // by 0x0103 on success and 0x0113 on error.
    uint16_t method;
    bool parsed;
    bool success;
    int errorCode;
    std::string relayed;  // address:port, "" when none
};

class TurnAnswerParse : public testing::TestWithParam<ParseCase> {};

TEST_P(TurnAnswerParse, ReadsOnlyTheAnswerToItsRequest) {
    const ParseCase& c = GetParam();
    TurnAnswer out;
    std::string why;
    // An assertion that ends the test, since the fields of out mean nothing when the parser's
    // verdict is already not the expected one.
    ASSERT_EQ(parseTurnAnswer(c.datagram.data(), c.datagram.size(), ID, c.method, out, why), c.parsed) << why;
    // A rejected datagram must come with a reason for the log or the user; its wording is left
    // open.
    if (!c.parsed) {
        EXPECT_FALSE(why.empty());
        return;
    }
    EXPECT_EQ(out.success, c.success);
    EXPECT_EQ(out.errorCode, c.errorCode);
    // Address and port are joined into one string so that a single comparison covers both. Without
    // an address the result is "" and the port is not looked at.
    EXPECT_EQ(out.relayedAddress.empty() ? "" : out.relayedAddress + ":" + std::to_string(out.relayedPort), c.relayed);
}

// Used with the same type and attributes as the Allocated case, so the transaction is the only
// thing that can cause the rejection.
const TurnTransaction OTHER_ID = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// An error code is the class times 100 plus the number: 04 01 in CHALLENGE gives 401. The two
// broken attributes fail at different distances: one claims 8 bytes and has 3, the other claims 16
// and has 12. A Refresh success needs no relayed address, so it parses with no attributes at all.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnAnswerParse,
    testing::Values(
        ParseCase{"Challenge", answer(0x0113, CHALLENGE), TURN_ALLOCATE, true, false, 401, ""},
        ParseCase{"Allocated", answer(0x0103, RELAYED), TURN_ALLOCATE, true, true, 0, "203.0.113.1:49152"},
        ParseCase{"RefreshDone", answer(0x0104, ""), TURN_REFRESH, true, true, 0, ""},
        ParseCase{"AnotherMethodsAnswer", answer(0x0104, ""), TURN_ALLOCATE, false, false, 0, ""},
        ParseCase{"ARequestNotAnAnswer", answer(0x0003, ""), TURN_ALLOCATE, false, false, 0, ""},
        ParseCase{"AnotherTransaction", answer(0x0103, RELAYED, OTHER_ID), TURN_ALLOCATE, false, false, 0, ""},
        ParseCase{"ErrorWithoutCode", answer(0x0113, "001400036c616200"), TURN_ALLOCATE, false, false, 0, ""},
        // A code is a class of 3 to 6 and a number below 100: 7 and 114 is none.
        ParseCase{"ErrorCodeOutOfItsRange", answer(0x0113, "0009000400000772"), TURN_ALLOCATE, false, false, 0,
                  ""},
        ParseCase{"ErrorClassBelowThree", answer(0x0113, "0009000400000201"), TURN_ALLOCATE, false, false, 0, ""},
        ParseCase{"TruncatedAttribute", answer(0x0103, "00160008000100"), TURN_ALLOCATE, false, false, 0, ""},
        ParseCase{"AttributeLongerThanTheMessage", answer(0x0103, "00160010000100000000000000000000"),
                  TURN_ALLOCATE, false, false, 0, ""},
        ParseCase{"ShortDatagram", bytes("0103000021"), TURN_ALLOCATE, false, false, 0, ""},
        ParseCase{"IPv6RelayedAddressIsLeftOut",
                  answer(0x0103, "0016001400020000000000000000000000000000000000000000"), TURN_ALLOCATE, false,
                  false, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TurnAnswerParse, LengthMustMatchTheDatagram) {
    std::vector<uint8_t> msg = answer(0x0103, RELAYED);
    // The header still says 12 bytes of attributes, but 13 now follow it. Trailing bytes are
    // refused, not ignored.
    msg.push_back(0);
    TurnAnswer out;
    std::string why;
    EXPECT_FALSE(parseTurnAnswer(msg.data(), msg.size(), ID, TURN_ALLOCATE, out, why));
    // Built afresh so that the length is right again and the cookie is the only difference from an
    // accepted answer.
    msg = answer(0x0103, RELAYED);
    msg[4] = 0;  // no magic cookie
    EXPECT_FALSE(parseTurnAnswer(msg.data(), msg.size(), ID, TURN_ALLOCATE, out, why));
}

// An error as the parser would hand it over. Realm and nonce are empty unless given, which stands
// for an answer that lacks those attributes.
TurnAnswer errorAnswer(int code, const std::string& realm = "", const std::string& nonce = "") {
    TurnAnswer a;
    a.errorCode = code;
    a.realm = realm;
    a.nonce = nonce;
    return a;
}

// An empty address stands for a success that names no relayed address; the port is then 0 to
// match.
TurnAnswer success(const std::string& relayed) {
    TurnAnswer a;
    a.success = true;
    a.relayedAddress = relayed;
    a.relayedPort = relayed.empty() ? 0 : 49152;
    return a;
}

// The decision depends on the answer and on two facts about the exchange so far: whether the
// answered request carried credentials, and whether a stale nonce was already replaced once.
struct StepCase {
    const char* name;
    TurnAnswer answer;
    bool authenticated, renewed;
    TurnStep step;
};

class TurnSteps : public testing::TestWithParam<StepCase> {};

TEST_P(TurnSteps, FollowTheAnswer) {
    const StepCase& c = GetParam();
    EXPECT_EQ(nextTurnStep(c.answer, c.authenticated, c.renewed), c.step);
}

// The same code can lead to different steps. A 401 before the credentials is the expected
// challenge, but only if it brings a nonce to sign with; after them it is a refusal. A 438 is
// retried once with the new nonce, and the renewed flag stops a server that keeps answering 438
// from causing an endless loop.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnSteps,
    testing::Values(
        StepCase{"FirstChallenge", errorAnswer(401, "lab", "n1"), false, false, TurnStep::Authenticate},
        StepCase{"ChallengeWithoutNonceIsARefusal", errorAnswer(401, "lab"), false, false,
                 TurnStep::CredentialsRefused},
        StepCase{"UnauthorizedAfterTheCredentials", errorAnswer(401, "lab", "n2"), true, false,
                 TurnStep::CredentialsRefused},
        StepCase{"WrongCredentials", errorAnswer(441), true, false, TurnStep::CredentialsRefused},
        StepCase{"StaleNonceOnce", errorAnswer(438, "lab", "n2"), true, false, TurnStep::RenewNonce},
        StepCase{"StaleNonceTwice", errorAnswer(438, "lab", "n3"), true, true, TurnStep::AllocationRefused},
        StepCase{"StaleNonceWithoutANewOne", errorAnswer(438), true, false, TurnStep::AllocationRefused},
        StepCase{"Forbidden", errorAnswer(403), true, false, TurnStep::AllocationRefused},
        StepCase{"QuotaReached", errorAnswer(486), true, false, TurnStep::AllocationRefused},
        StepCase{"InsufficientCapacity", errorAnswer(508), true, false, TurnStep::AllocationRefused},
        StepCase{"UnsupportedTransport", errorAnswer(442), true, false, TurnStep::AllocationRefused},
        StepCase{"Allocated", success("203.0.113.1"), true, false, TurnStep::Allocated},
        StepCase{"SuccessWithoutARelayedAddress", success(""), true, false, TurnStep::AllocationRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TurnRefusalText, IsOnePrintableShortLine) {
    TurnAnswer a = errorAnswer(401);
    a.reason = "Unauthorized";
    EXPECT_EQ(turnRefusalText(a), "401 Unauthorized");
    // The reason is text chosen by the server, so it may hold terminal escapes, line breaks and
    // any length. The 200 extra characters push it well over the limit of 70, which includes the
    // code in front.
    a.reason = "Bad\x1b[31m\nthing" + std::string(200, 'x');
    const std::string text = turnRefusalText(a);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_LE(text.size(), 70u) << text;
    a.reason = "Stale\tNonce";  // printable keeps a tab; a line of ours does not
    EXPECT_EQ(turnRefusalText(a), "401 Stale Nonce");
    // With no reason the code stands alone, without a trailing space.
    EXPECT_EQ(turnRefusalText(errorAnswer(508)), "508");
    EXPECT_EQ(turnRefusalText(success("")), "a success without a relayed address");
}

}  // namespace

namespace {

// The device as the checks reached it: 203.0.113.20:51664.
const TurnPeer DEVICE{0xCB007114, 51664};
// The same values as in the first request test, so the user name, realm and nonce attributes have
// the same bytes there and here.
const TurnAuth LAB_AUTH{"alice", "relay.lab", "abc123", turnKey("alice", "relay.lab", "secret")};

// The requests that keep a relayed tunnel's allocation, and its data, against
// messages built independently (Python's struct, hashlib and hmac).
TEST(TurnKeepRequest, MatchesTheProtocolByteForByte) {
    // The length 0x54 is 84: channel number 8, peer 12, and the 64 bytes of user name, realm,
    // nonce and integrity. The peer is masked like a relayed address: port 0xc9d0 ^ 0x2112 is
    // e8c2.
    EXPECT_EQ(hex(turnChannelBindRequest(ID, LAB_AUTH, 0x4000, DEVICE)),
              "000900542112a4420102030405060708090a0b0c000c000440000000001200080001e8c2ea12d55600060005616c69636500"
              "00000014000972656c61792e6c61620000000015000661626331323300000008001410ba1a1b273b356c08c17c208e2c1e74"
              "f29c4ad1");
    // The permission carries no channel number, so the length is 8 less than above: 0x4c, or 76.
    EXPECT_EQ(hex(turnPermissionRequest(ID, LAB_AUTH, DEVICE)),
              "0008004c2112a4420102030405060708090a0b0c001200080001e8c2ea12d55600060005616c6963650000000014000972656c"
              "61792e6c6162000000001500066162633132330000000800147945eda08ca3edb9c060ae1e47a6db3f0137b189");
    // Without credentials a Refresh only draws the realm and the nonce.
    EXPECT_EQ(hex(turnRefreshRequest(ID, nullptr, 600)),
              "000400082112a4420102030405060708090a0b0c000d000400000258");
}

// The buffer starts with a stray byte and is then reused for the second message: each call must
// replace the contents, not append to them.
TEST(TurnData, ChannelDataOrSendIndication) {
    const uint8_t payload[] = {'a', 'b', 'c'};
    std::vector<uint8_t> out = {0xff};
    turnWrapData(0x4001, DEVICE, ID, payload, sizeof payload, out);
    // Over UDP a ChannelData message is not padded.
    EXPECT_EQ(hex(out), "40010003616263");
    // Channel 0 means that none is bound, so the peer has to travel with the data. The length 0x14
    // is 20: peer 12 and data 8, where 3 bytes of payload are padded by one zero but still counted
    // as 3.
    turnWrapData(0, DEVICE, ID, payload, sizeof payload, out);
    EXPECT_EQ(hex(out), "001600142112a4420102030405060708090a0b0c001200080001e8c2ea12d5560013000361626300");
}

// The channel is compared for ChannelData only, and the data for the two kinds that carry any;
// elsewhere 0 and "" are fillers.
struct InboundCase {
    const char* name;
    std::vector<uint8_t> datagram;
    TurnInbound::Kind kind;
    uint16_t channel;
    std::string data;  // what data/size point at
};

class TurnInboundKinds : public testing::TestWithParam<InboundCase> {};

TEST_P(TurnInboundKinds, TellsTheTunnelsDataFromEverythingElse) {
    const InboundCase& c = GetParam();
    const TurnInbound in = classifyTurnDatagram(c.datagram.data(), c.datagram.size());
    EXPECT_EQ(in.kind, c.kind);
    if (c.kind == TurnInbound::Kind::ChannelData) {
        EXPECT_EQ(in.channel, c.channel);
    }
    if (c.kind == TurnInbound::Kind::DataIndication) {
        EXPECT_EQ(in.peer, DEVICE);
    }
    if (c.kind == TurnInbound::Kind::ChannelData || c.kind == TurnInbound::Kind::DataIndication) {
        // The size sets the end of the string, as a payload is not terminated by a zero and may
        // contain one.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data), in.size), c.data);
    }
}

using Kind = TurnInbound::Kind;
// XOR-PEER-ADDRESS of DEVICE; DATA "hello".
const std::string PEER = "001200080001e8c2ea12d556";
// The attribute says 5 bytes and has three of padding after them, so a reader that takes the
// padding along would not get "hello".
const std::string HELLO = "0013000568656c6c6f000000";

// Channel numbers run from 0x4000 to 0x4fff, hence the cases at 0x4fff and 0x5000. A data
// indication needs both a peer and data, and falls to Other when one is absent or cut short.
// Success and error answers of differing methods are all just Answer here; matching them to a
// request is left to parseTurnAnswer.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnInboundKinds,
    testing::Values(
        InboundCase{"ChannelData", bytes("4000000568656c6c6f"), Kind::ChannelData, 0x4000, "hello"},
        // A sender may pad it: the length says where the data ends.
        InboundCase{"PaddedChannelData", bytes("4fff000568656c6c6f000000"), Kind::ChannelData, 0x4fff, "hello"},
        InboundCase{"ChannelDataLongerThanTheDatagram", bytes("4000000968656c6c6f"), Kind::Other, 0, ""},
        InboundCase{"ChannelNumberOutOfRange", bytes("5000000568656c6c6f"), Kind::Other, 0, ""},
        InboundCase{"DataIndication", answer(0x0017, PEER + HELLO), Kind::DataIndication, 0, "hello"},
        InboundCase{"DataIndicationWithoutData", answer(0x0017, PEER), Kind::Other, 0, ""},
        InboundCase{"DataIndicationWithoutPeer", answer(0x0017, HELLO), Kind::Other, 0, ""},
        InboundCase{"DataIndicationTruncated", answer(0x0017, PEER + "00130009"), Kind::Other, 0, ""},
        InboundCase{"SuccessAnswer", answer(0x0109, ""), Kind::Answer, 0, ""},
        InboundCase{"ErrorAnswer", answer(0x0114, CHALLENGE), Kind::Answer, 0, ""},
        InboundCase{"BindingRequest", answer(0x0001, ""), Kind::Other, 0, ""},
        InboundCase{"Empty", {}, Kind::Other, 0, ""},
        InboundCase{"OpenVpnReset", bytes("38a1b2c3d4e5f60708000000000000000000000000"), Kind::Other, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A bare header of 20 bytes is the shortest message that counts. Dropping one byte from the longer
// message leaves its cookie intact but makes the length disagree, which is enough to reject it.
TEST(TurnData, StunMessagesAreToldFromTheTunnels) {
    EXPECT_TRUE(isStunMessage(answer(0x0001, "").data(), 20));
    const std::vector<uint8_t> binding = answer(0x0001, PEER);
    EXPECT_TRUE(isStunMessage(binding.data(), binding.size()));
    // OpenVPN's first packets also start with two zero bits; the cookie and length tell them apart.
    const std::vector<uint8_t> reset = bytes("38a1b2c3d4e5f60708000000000000000000000000");
    EXPECT_FALSE(isStunMessage(reset.data(), reset.size()));
    EXPECT_FALSE(isStunMessage(binding.data(), binding.size() - 1));
}

}  // namespace
