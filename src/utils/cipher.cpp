/*
 * Encrypts and decrypts text with AES-256-CBC and computes digests and an HMAC, all through a
 * table of functions from a module loaded on first use. A cipher object turns its key text into 32
 * key bytes with SHA-256, at the first encrypt or decrypt or at once in fromKeyText. Encrypted
 * text travels as Base64 over a 16-byte IV and the cipher blocks, and decrypt undoes these layers
 * in reverse, checking each before it goes on.
 */
#include "utils/cipher.h"

#include <algorithm>

#include "utils/base64.h"
#include "utils/failure.h"
#include "utils/modules.h"
#include "utils/modules/crypto_api.h"
#include "utils/settings.h"
#include "utils/utf8.h"

namespace {


// The cipher module's functions; the first call loads it (Failure when it cannot be found).
const VsCryptoApi& crypto() {
    // If the lookup throws, the static stays uninitialised and the next call tries again.
    static const VsCryptoApi* api = reinterpret_cast<VsCryptoEntry>(moduleSymbol(CRYPTO_MODULE, VS_CRYPTO_ENTRY))();
    return *api;
}

const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// One pass of AES-256-CBC; padding is PKCS#7 when encrypting and left to the
// caller when decrypting, so every padding fault is checked the same way.
std::string runCipher(bool encrypt, const unsigned char* key, const unsigned char* iv,
                      const std::string& input) {
    // PKCS#7 adds 1 to 16 bytes, so one extra block is always room enough: 16 bytes of input give
    // 32.
    std::string out(input.size() + IV_BLOCK_SIZE, '\0');
    size_t len = 0;
    if (crypto().aes256cbc(encrypt ? 1 : 0, key, iv, bytesOf(input), input.size(),
                           reinterpret_cast<unsigned char*>(out.data()), &len) != 0)
        throw Failure("AES-256-CBC operation failed");
    out.resize(len);
    return out;
}

std::string digest(VsDigest algorithm, const std::string& text) {
    unsigned char buf[64];
    size_t len = 0;
    if (crypto().digest(algorithm, bytesOf(text), text.size(), buf, &len) != 0) throw Failure("Digest failed");
    return std::string(reinterpret_cast<char*>(buf), len);
}

// The last byte n tells how many bytes to drop, and each of those must equal n: a block ending in
// 3, 3, 3 keeps 13 bytes. The check against the size keeps the subtraction below from wrapping
// around.
void stripPadding(std::string& clear) {
    if (clear.empty()) throw CipherError("Padding is incorrect.");
    auto n = static_cast<unsigned char>(clear.back());
    if (n < 1 || n > IV_BLOCK_SIZE || n > clear.size()) throw CipherError("Padding is incorrect.");
    for (size_t i = clear.size() - n; i < clear.size(); ++i)
        if (static_cast<unsigned char>(clear[i]) != n) throw CipherError("PKCS#7 padding is incorrect.");
    clear.resize(clear.size() - n);
}

}  // namespace

AESStringCipher::AESStringCipher(const std::string& envName) : envName_(envName) {
    if (!knownEnvironment(envName)) throw Failure("Unknown environment '" + envName + "'");
}

AESStringCipher AESStringCipher::fromKeyText(const std::string& keyText) {
    AESStringCipher cipher;
    std::string key = digest(VS_SHA256, keyText);
    std::copy(key.begin(), key.end(), cipher.key_);
    // With this set, key() never looks up an environment, whose name is empty here.
    cipher.keyed_ = true;
    return cipher;
}

const unsigned char* AESStringCipher::key() const {
    if (!keyed_) {
        std::string key = digest(VS_SHA256, secretKeyText(envName_));
        std::copy(key.begin(), key.end(), key_);
        // Set only after the copy: when reading the key text throws, the next call starts afresh.
        keyed_ = true;
    }
    return key_;
}

std::string AESStringCipher::encrypt(const std::string& cleartext) const {
    unsigned char iv[IV_BLOCK_SIZE];
    if (crypto().randomBytes(iv, IV_BLOCK_SIZE) != 0) throw Failure("No random bytes for the initialisation vector");
    std::string ivBytes(reinterpret_cast<char*>(iv), IV_BLOCK_SIZE);
    // Five bytes of text give 16 of IV and 16 of cipher text, so 32 bytes or 44 Base64 characters.
    return base64Encode(ivBytes + runCipher(true, key(), iv, cleartext));
}

std::string AESStringCipher::decrypt(const std::string& ciphertext) const {
    auto raw = base64Decode(ciphertext);
    if (!raw) throw CipherError("Incorrect padding or characters in the Base64 text");
    if (raw->size() < static_cast<size_t>(IV_BLOCK_SIZE)) throw CipherError("Cipher text shorter than the IV");
    std::string body = raw->substr(IV_BLOCK_SIZE);
    if (body.size() % IV_BLOCK_SIZE != 0)
        throw CipherError("Data must be padded to 16 byte boundary in CBC mode");
    // The IV is the first 16 bytes of raw. An empty body skips the cipher and is refused by
    // stripPadding, since even an empty text encrypts to one full block.
    std::string clear = body.empty() ? std::string() : runCipher(false, key(), bytesOf(*raw), body);
    stripPadding(clear);
    // A wrong key can by chance leave a last byte of 1, which passes as padding; this check can
    // still catch the garbled text.
    if (!isValidUtf8(clear)) throw CipherError("Clear text is not valid UTF-8");
    return clear;
}

std::string sha512Hex(const std::string& text) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned: a negative char would index outside HEX. Byte 0xAF gives "af".
    for (unsigned char c : digest(VS_SHA512, text)) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

std::string md5Bytes(const std::string& bytes) { return digest(VS_MD5, bytes); }

std::string hmacSha1(const std::string& key, const std::string& data) {
    unsigned char buf[64];
    size_t len = 0;
    if (crypto().hmac(VS_SHA1, bytesOf(key), key.size(), bytesOf(data), data.size(), buf, &len) != 0)
        throw Failure("HMAC failed");
    // Built with its length because the raw bytes may include zeros.
    return std::string(reinterpret_cast<char*>(buf), len);
}
