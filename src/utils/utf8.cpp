#include "utils/utf8.h"

#include <cwctype>
#include <locale.h>

namespace {

// One UTF-8 sequence at text[pos]: its code point and length, or length 0 when malformed.
std::pair<char32_t, size_t> decodeUtf8(const std::string& text, size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || pos + length > text.size()) return {0, 0};
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return {0, 0};
        code = (code << 6) | (next & 0x3F);
    }
    // An overlong form, a surrogate or a code beyond Unicode is not UTF-8:
    // decoding "\xC0\x8D" as a carriage return would put a control character
    // into a name that had none.
    static const char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return {0, 0};
    return {code, length};
}

void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Case mapping of the C.UTF-8 locale, independent of the process's own locale.
locale_t utf8Locale() {
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}


// Length of the valid sequence starting at i, or 0 with *bad set to the number
// of bytes that form the maximal invalid subpart.
size_t validSequence(const std::string& s, size_t i, size_t* bad) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // Only the first continuation byte has a restricted range.
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (i + k >= s.size() || byte(i + k) < min || byte(i + k) > max) {
            *bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

size_t utf8SequenceLength(const std::string& bytes, size_t i) {
    size_t bad = 0;
    return validSequence(bytes, i, &bad);
}

bool isValidUtf8(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t bad = 0, n = validSequence(bytes, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string replaceInvalidUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t bad = 0, n = validSequence(bytes, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

std::string lowerText(const std::string& text) {
    std::string lower;
    lower.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        auto [code, length] = decodeUtf8(text, pos);
        if (length == 0) {
            lower += text[pos++];
            continue;
        }
        if (code < 0x80)
            lower += static_cast<char>(code >= 'A' && code <= 'Z' ? code + ('a' - 'A') : code);
        else if (utf8Locale())
            appendUtf8(lower, static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), utf8Locale())));
        else
            lower.append(text, pos, length);
        pos += length;
    }
    return lower;
}
