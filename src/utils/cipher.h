// AES-256-CBC string cipher keyed by an environment's key text.
#pragma once
#include <string>

#include "utils/failure.h"

constexpr int IV_BLOCK_SIZE = 16;

// The one failure kind of decrypt().
class CipherError : public Failure {
public:
    using Failure::Failure;
};

class AESStringCipher {
public:
    // Key = SHA-256 of the environment's key text from the installation
    // settings, read when the cipher is first used, so that a run that never
    // encrypts or decrypts needs no key text. Throws Failure at once for an
    // unknown environment name.
    explicit AESStringCipher(const std::string& envName);
    // Base64 of a fresh random IV followed by the PKCS#7-padded cipher text.
    std::string encrypt(const std::string& cleartext) const;
    // Throws CipherError on any malformed input, wrong key or invalid UTF-8.
    std::string decrypt(const std::string& ciphertext) const;

    // For tests: a cipher on an explicit key text.
    static AESStringCipher fromKeyText(const std::string& keyText);

private:
    AESStringCipher() = default;
    const unsigned char* key() const;
    std::string envName_;  // whose key text is read on first use
    mutable unsigned char key_[32] = {};
    mutable bool keyed_ = false;
};

// Lower-case hex SHA-512 of the text's UTF-8 bytes (128 characters).
std::string sha512Hex(const std::string& text);

// The raw 16-byte MD5 digest of the bytes (the key of STUN's long-term
// credentials, which the protocol fixes; not for anything secret of ours).
std::string md5Bytes(const std::string& bytes);
// The raw 20-byte HMAC-SHA1 of data under key (STUN's MESSAGE-INTEGRITY).
std::string hmacSha1(const std::string& key, const std::string& data);
