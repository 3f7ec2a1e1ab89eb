// The interface of the cipher module (libcrypto), opened at the first
// encryption, decryption or digest so that runs which need none of them do
// not load libcrypto. Plain C types only cross the boundary.
#pragma once
#include <stddef.h>

extern "C" {

enum VsDigest { VS_SHA256 = 0, VS_SHA512 = 1, VS_MD5 = 2, VS_SHA1 = 3 };

struct VsCryptoApi {
    // The digest of data into out (room for 64 bytes); its length in *outLength. 0 on success.
    int (*digest)(int algorithm, const unsigned char* data, size_t length, unsigned char* out,
                  size_t* outLength);
    // One pass of AES-256-CBC with a 32-byte key and a 16-byte IV, PKCS#7
    // padding added when encrypting and never removed when decrypting. out
    // has room for length + 16 bytes; the result's length in *outLength. 0 on success.
    int (*aes256cbc)(int encrypt, const unsigned char* key, const unsigned char* iv,
                     const unsigned char* input, size_t length, unsigned char* out, size_t* outLength);
    // length bytes from the library's random generator. 0 on success.
    int (*randomBytes)(unsigned char* out, size_t length);
    // The HMAC of data under key with the digest algorithm into out (room for
    // 64 bytes); its length in *outLength. 0 on success.
    int (*hmac)(int algorithm, const unsigned char* key, size_t keyLength, const unsigned char* data,
                size_t length, unsigned char* out, size_t* outLength);
};

// The one symbol the module exports.
typedef const VsCryptoApi* (*VsCryptoEntry)(void);
#define VS_CRYPTO_ENTRY "vorlanCryptoApi"
}
