/*
 * Turns byte strings into Base64 and back, three bytes to four characters at a time. Encoding
 * accepts whatever it is given; decoding first filters the text, then checks length and padding on
 * what is left, and only then builds bytes. base64ToStr turns a refusal into a Failure and also
 * demands UTF-8, so binary data has to go through base64Decode.
 */
#include "utils/base64.h"

#include <algorithm>

#include "utils/failure.h"
#include "utils/utf8.h"

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = std::min<size_t>(3, bytes.size() - i);
        // The unsigned char cast keeps bytes from 0x80 up from spreading their sign bit over the
        // group. "Ma" gives 0x4D6100, cut into 19, 22 and 4, hence "TWE=".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (n > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += n > 1 ? ALPHABET[(v >> 6) & 63] : '=';
        out += n > 2 ? ALPHABET[v & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64Decode(const std::string& text) {
    // Keep only alphabet characters and padding; a trailing line feed or
    // other ASCII noise does not count.
    std::string kept;
    for (unsigned char c : text) {
        if (c >= 0x80) return std::nullopt;
        if (sextet(c) >= 0 || c == '=') kept += static_cast<char>(c);
    }
    // Text with nothing kept passes this and the next check, so it decodes to an empty string, not
    // to nullopt.
    if (kept.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < kept.size() && kept[kept.size() - 1 - pad] == '=') ++pad;
    // The first '=' must belong to the run at the end: "TQ=a" has pad 0 and '=' at 2, below 4, and
    // is refused.
    if (pad > 2 || kept.find('=') < kept.size() - pad) return std::nullopt;

    std::string out;
    out.reserve(kept.size() / 4 * 3);
    for (size_t i = 0; i < kept.size(); i += 4) {
        unsigned v = 0;
        int data = 0;
        for (size_t k = 0; k < 4; ++k) {
            int s = sextet(static_cast<unsigned char>(kept[i + k]));
            if (s >= 0) ++data;
            v = (v << 6) | static_cast<unsigned>(s < 0 ? 0 : s);
        }
        out += static_cast<char>((v >> 16) & 0xFF);
        if (data > 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (data > 3) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::string strToBase64(const std::string& text) { return base64Encode(text); }

std::string base64ToStr(const std::string& text) {
    auto bytes = base64Decode(text);
    if (!bytes) throw Failure("Invalid base64-encoded string");
    if (!isValidUtf8(*bytes)) throw Failure("Base64 text does not decode to UTF-8 text");
    return *bytes;
}
