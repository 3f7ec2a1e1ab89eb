#include "utils/cipher.h"

#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "utils/base64.h"
#include "utils/failure.h"
#include "utils/settings.h"
#include "utils/utf8.h"

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newContext() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw Failure("Cannot allocate a cipher context");
    return ctx;
}

const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// One pass of AES-256-CBC; padding is PKCS#7 when encrypting and left to the
// caller when decrypting, so every padding fault is checked the same way.
std::string runCipher(bool encrypt, const unsigned char* key, const unsigned char* iv,
                      const std::string& input) {
    CipherCtx ctx = newContext();
    std::string out(input.size() + IV_BLOCK_SIZE, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int len = 0, tail = 0;
    bool ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx.get(), dst, &len, bytesOf(input), static_cast<int>(input.size())) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), dst + len, &tail) == 1;
    if (!ok) throw Failure("AES-256-CBC operation failed");
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

std::string digest(const EVP_MD* md, const std::string& text) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), buf, &len, md, nullptr) != 1) throw Failure("Digest failed");
    return std::string(reinterpret_cast<char*>(buf), len);
}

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
    std::string key = digest(EVP_sha256(), keyText);
    std::copy(key.begin(), key.end(), cipher.key_);
    cipher.keyed_ = true;
    return cipher;
}

const unsigned char* AESStringCipher::key() const {
    if (!keyed_) {
        std::string key = digest(EVP_sha256(), secretKeyText(envName_));
        std::copy(key.begin(), key.end(), key_);
        keyed_ = true;
    }
    return key_;
}

std::string AESStringCipher::encrypt(const std::string& cleartext) const {
    unsigned char iv[IV_BLOCK_SIZE];
    if (RAND_bytes(iv, IV_BLOCK_SIZE) != 1) throw Failure("No random bytes for the initialisation vector");
    std::string ivBytes(reinterpret_cast<char*>(iv), IV_BLOCK_SIZE);
    return base64Encode(ivBytes + runCipher(true, key(), iv, cleartext));
}

std::string AESStringCipher::decrypt(const std::string& ciphertext) const {
    auto raw = base64Decode(ciphertext);
    if (!raw) throw CipherError("Incorrect padding or characters in the Base64 text");
    if (raw->size() < static_cast<size_t>(IV_BLOCK_SIZE)) throw CipherError("Cipher text shorter than the IV");
    std::string body = raw->substr(IV_BLOCK_SIZE);
    if (body.size() % IV_BLOCK_SIZE != 0)
        throw CipherError("Data must be padded to 16 byte boundary in CBC mode");
    std::string clear = body.empty() ? std::string() : runCipher(false, key(), bytesOf(*raw), body);
    stripPadding(clear);
    if (!isValidUtf8(clear)) throw CipherError("Clear text is not valid UTF-8");
    return clear;
}

std::string sha512Hex(const std::string& text) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest(EVP_sha512(), text)) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}
