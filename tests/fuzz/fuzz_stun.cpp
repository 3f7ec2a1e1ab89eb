// A STUN server's answer as the network check reads it, and the second
// address it may name.
#include <arpa/inet.h>

#include "client/check/stunprobe.h"
#include "fuzz_support.h"

namespace {

const StunTransaction ID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void checkAddress(const StunAddress& a, const char* what) {
    if (!a.present()) return;
    in_addr ip{};
    FUZZ_CHECK(inet_pton(AF_INET, a.address.c_str(), &ip) == 1, what);
    FUZZ_CHECK(a.port <= 65535, what);
}

bool sameAnswer(const StunAnswer& a, const StunAnswer& b) {
    return a.mapped == b.mapped && a.other == b.other && a.responseOrigin == b.responseOrigin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzer's bytes after a fixed header of this transaction, so that
    // most inputs reach the attributes; and as they are.
    std::vector<uint8_t> message = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    message.insert(message.end(), ID.begin(), ID.end());
    message.insert(message.end(), data, data + size);
    const size_t body = size - size % 4;
    message[2] = static_cast<uint8_t>(std::min<size_t>(body, 0xFFFC) >> 8);
    message[3] = static_cast<uint8_t>(std::min<size_t>(body, 0xFFFC));

    for (const auto& datagram : {message, std::vector<uint8_t>(data, data + size)}) {
        StunAnswer answer;
        std::string why;
        const bool parsed = parseStunResponse(datagram.data(), datagram.size(), ID, answer, why);
        FUZZ_CHECK(parsed == why.empty(), "a verdict and its reason disagree");
        if (!parsed) continue;
        FUZZ_CHECK(answer.mapped.present(), "an answer without a mapped address");
        checkAddress(answer.mapped, "an unusable mapped address");
        checkAddress(answer.other, "an unusable other address");
        checkAddress(answer.responseOrigin, "an unusable response origin");
        // Bytes after the message's declared length are not part of it.
        std::vector<uint8_t> longer = datagram;
        longer.insert(longer.end(), {0x80, 0x2c, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 127, 0, 0, 1});
        StunAnswer again;
        FUZZ_CHECK(parseStunResponse(longer.data(), longer.size(), ID, again, why), "trailing bytes refused it");
        FUZZ_CHECK(sameAnswer(answer, again), "trailing bytes changed the answer");

        // The second address the check may send to.
        const StunAddress primary{"203.0.113.1", 3478};
        if (otherAddressProblem(primary, answer.other).empty()) {
            FUZZ_CHECK(answer.other.present(), "an absent other address passed");
            FUZZ_CHECK(answer.other.address != primary.address && answer.other.port != primary.port,
                       "the primary's address or port passed");
            in_addr ip{};
            inet_pton(AF_INET, answer.other.address.c_str(), &ip);
            const uint32_t host = ntohl(ip.s_addr);
            FUZZ_CHECK((host >> 24) != 127 && (host >> 24) != 0 && (host >> 28) < 14 && answer.other.port != 0,
                       "a loopback, unspecified, multicast or reserved address passed");
        }
    }
    return 0;
}
