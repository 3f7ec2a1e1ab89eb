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
            FUZZ_CHECK(fuzz::validUtf8(text), "text that is not UTF-8 came back from decryption");
        } catch (const CipherError&) {
            FUZZ_CHECK(!fuzz::validUtf8(text), "valid UTF-8 text did not survive encryption");
        }
        return 0;
    }
    try {
        const std::string clear = cipher().decrypt(text);
        FUZZ_CHECK(fuzz::validUtf8(clear), "decryption gave text that is not UTF-8");
    } catch (const CipherError& e) {
        FUZZ_CHECK(e.what()[0] != '\0', "a decryption failure without a description");
    }
    return 0;
}
