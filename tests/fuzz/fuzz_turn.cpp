// A relay's answer to an Allocate or a Refresh as the allocation test reads
// it: whatever passes gives an IPv4 literal and a port in range as the
// relayed address, and the refusal shown is one short printable line. And
// any datagram as the relay forwarder sorts it: the data it takes for the
// tunnel lies inside the datagram.
#include <arpa/inet.h>

#include "client/relay/turnmessage.h"
#include "fuzz_support.h"

namespace {

const TurnTransaction ID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzer's bytes after a header of this transaction (an error answer
    // to an Allocate), so that most inputs reach the attributes; and as they are.
    std::vector<uint8_t> message = {0x01, 0x13, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    message.insert(message.end(), ID.begin(), ID.end());
    message.insert(message.end(), data, data + size);
    const size_t body = std::min<size_t>(size, 0xFFFC);
    message[2] = static_cast<uint8_t>(body >> 8);
    message[3] = static_cast<uint8_t>(body);
    for (const auto& datagram : {message, std::vector<uint8_t>(data, data + size)}) {
        for (const uint16_t method : {TURN_ALLOCATE, TURN_REFRESH}) {
            TurnAnswer answer;
            std::string why;
            const bool parsed = parseTurnAnswer(datagram.data(), datagram.size(), ID, method, answer, why);
            FUZZ_CHECK(parsed == why.empty(), "a verdict and its reason disagree");
            if (!parsed) continue;
            FUZZ_CHECK(answer.success || (answer.errorCode >= 0 && answer.errorCode <= 799), "an error code out of range");
            if (!answer.relayedAddress.empty()) {
                in_addr ip{};
                FUZZ_CHECK(inet_pton(AF_INET, answer.relayedAddress.c_str(), &ip) == 1, "a relayed address that is no IPv4 literal");
                FUZZ_CHECK(answer.relayedPort <= 65535, "a relayed port out of range");
            }
            const std::string shown = turnRefusalText(answer);
            FUZZ_CHECK(shown.size() <= 4 + 60 * 3, "a long refusal");
            for (char c : shown) FUZZ_CHECK(c == ' ' || static_cast<unsigned char>(c) > 0x1f, "a control character shown");
            for (const bool authenticated : {false, true})
                for (const bool renewed : {false, true}) nextTurnStep(answer, authenticated, renewed);
        }
    }
    // The same bytes as the body of a Data indication.
    std::vector<uint8_t> indication = message;
    indication[0] = 0x00;
    indication[1] = 0x17;
    for (const auto& datagram : {indication, message, std::vector<uint8_t>(data, data + size)}) {
        const TurnInbound in = classifyTurnDatagram(datagram.data(), datagram.size());
        const bool carries = in.kind == TurnInbound::Kind::ChannelData || in.kind == TurnInbound::Kind::DataIndication;
        FUZZ_CHECK(carries == (in.data != nullptr), "data without a kind that carries it, or the reverse");
        if (carries) {
            FUZZ_CHECK(in.data >= datagram.data() && in.data + in.size <= datagram.data() + datagram.size(),
                       "data outside the datagram");
            isStunMessage(in.data, in.size);
        }
        if (in.kind == TurnInbound::Kind::ChannelData)
            FUZZ_CHECK(in.channel >= TURN_FIRST_CHANNEL && in.channel <= TURN_LAST_CHANNEL, "a channel out of range");
    }
    return 0;
}
