// The cipher module: the few libcrypto calls the program makes, behind the
// plain interface of crypto_api.h. Loaded only by runs that need them.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "utils/modules/crypto_api.h"
#include "utils/modules/interface.h"

namespace {

const EVP_MD* digestOf(int algorithm) {
    switch (algorithm) {
        case VS_SHA256: return EVP_sha256();
        case VS_SHA512: return EVP_sha512();
        case VS_MD5: return EVP_md5();
        case VS_SHA1: return EVP_sha1();
    }
    return nullptr;
}

// An algorithm number that digestOf does not know gives a null md, so the call returns 1 before
// libcrypto is reached. On failure *outLength is left as it was.
int digest(int algorithm, const unsigned char* data, size_t length, unsigned char* out, size_t* outLength) {
    const EVP_MD* md = digestOf(algorithm);
    unsigned int len = 0;
    if (!md || EVP_Digest(data, length, out, &len, md, nullptr) != 1) return 1;
    *outLength = len;
    return 0;
}

int aes256cbc(int encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
              size_t length, unsigned char* out, size_t* outLength) {
    // EVP_CipherUpdate takes its length as an int. The 16 held back leave room for the padding
    // block, so len + tail cannot overflow.
    if (length > INT_MAX - 16) return 1;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
    int len = 0, tail = 0;
    // Final writes behind what Update produced: encrypting 20 bytes gives 16 from Update and 16
    // from Final, 32 in all. With padding off, Final fails on a partial block, so decrypting 20
    // bytes returns 1.
    const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx.get(), out, &len, input, static_cast<int>(length)) == 1 &&
                    EVP_CipherFinal_ex(ctx.get(), out + len, &tail) == 1;
    if (!ok) return 1;
    *outLength = static_cast<size_t>(len + tail);
    return 0;
}

int randomBytes(unsigned char* out, size_t length) {
    // RAND_bytes counts in int, so a larger length is refused instead of being cut down by the
    // cast.
    return length <= INT_MAX && RAND_bytes(out, static_cast<int>(length)) == 1 ? 0 : 1;
}

int hmac(int algorithm, const unsigned char* key, size_t keyLength, const unsigned char* data, size_t length,
         unsigned char* out, size_t* outLength) {
    const EVP_MD* md = digestOf(algorithm);
    unsigned int len = 0;
    // Only the key length is narrowed to int and needs the bound; HMAC takes the data length as
    // size_t.
    if (!md || keyLength > INT_MAX || !HMAC(md, key, static_cast<int>(keyLength), data, length, out, &len)) return 1;
    *outLength = len;
    return 0;
}

// Filled by position: the order must stay that of the fields in VsCryptoApi.
const VsCryptoApi API = {digest, aes256cbc, randomBytes, hmac};

}  // namespace

// extern "C" keeps the name unmangled, so that dlsym finds it as VS_CRYPTO_ENTRY. The table is
// static and stays valid while the module is loaded.
extern "C" __attribute__((visibility("default"))) const VsCryptoApi* vorlanCryptoApi(void) { return &API; }

VS_MODULE_INTERFACE_EXPORT
