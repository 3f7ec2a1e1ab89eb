// The cipher's decryption of arbitrary text: never a crash, never anything but
// CipherError on failure, and what it gives back is what was encrypted.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "utils/cipher.h"

namespace {

const AESStringCipher& cipher() {
    static const AESStringCipher c = AESStringCipher::fromKeyText("fuzzing key text");
    return c;
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF. Written from the definition, independently of the program.
bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        size_t len = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t code = len == 1 ? lead : lead & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static const char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < LEAST[len] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool roundTrip = in.ConsumeBool();
    const std::string text = in.ConsumeRemainingBytesAsString();
    if (roundTrip) {
        // Whatever the user typed as a password comes back unchanged, or the
        // cipher refuses it as text that is not UTF-8.
        std::string sealed;
        try {
            sealed = cipher().encrypt(text);
        } catch (const CipherError&) {
            return 0;
        }
        try {
            FUZZ_CHECK(cipher().decrypt(sealed) == text, "decrypt(encrypt(x)) != x");
            FUZZ_CHECK(validUtf8(text), "text that is not UTF-8 came back from decryption");
        } catch (const CipherError&) {
            FUZZ_CHECK(!validUtf8(text), "valid UTF-8 text did not survive encryption");
        }
        return 0;
    }
    try {
        const std::string clear = cipher().decrypt(text);
        FUZZ_CHECK(validUtf8(clear), "decryption gave text that is not UTF-8");
    } catch (const CipherError& e) {
        FUZZ_CHECK(e.what()[0] != '\0', "a decryption failure without a description");
    }
    return 0;
}
