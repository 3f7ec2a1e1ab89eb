// The remembered-credentials file and the token file as a run reads them.
#include <fuzzer/FuzzedDataProvider.h>

#include <sstream>

#include "client/store/credentials.h"
#include "fuzz_support.h"
#include "utils/failure.h"
#include "utils/safefile.h"
#include "utils/utf8.h"

namespace {

const AESStringCipher& cipher() {
    static const AESStringCipher c = AESStringCipher::fromKeyText("fuzzing key text");
    return c;
}

size_t wordCount(const std::string& text) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string w; in >> w;) ++n;
    return n;
}

// Any content: either nothing is taken from it, or a user name with the
// password the cipher word really holds.
void checkAnyContent(const std::string& content) {
    const RememberedCredentials r = parseRememberedCredentials(content, cipher(), "creds");
    if (wordCount(content) != 2) {
        FUZZ_CHECK(r.username.empty() && r.password.empty() && r.hashed.empty() && r.encrypted.empty(),
                   "a malformed file gave credentials");
        return;
    }
    FUZZ_CHECK(!r.encrypted.empty(), "the cipher word was not kept");
    if (r.username.empty() && r.password.empty()) return;
    std::string clear;
    try {
        clear = cipher().decrypt(r.encrypted);
    } catch (const CipherError&) {
        FUZZ_CHECK(false, "credentials taken from a cipher word that does not decrypt");
    }
    FUZZ_CHECK(r.password == clear, "the password is not what the cipher word holds");
    FUZZ_CHECK(r.hashed == sha512Hex(clear), "the hash is not the password's");
    for (char ch : r.username) FUZZ_CHECK(!(ch >= 'A' && ch <= 'Z'), "user name not in lower case");
}

// The file as the program writes it: user name, the 12 MAC digits, the
// encrypted password; reading gives both back.
void checkWrittenForm(FuzzedDataProvider& in) {
    std::string user = in.ConsumeRandomLengthString(64);
    for (char& ch : user) {
        if (ch == ' ' || (ch >= '\t' && ch <= '\r') || ch == '\0') ch = '_';
    }
    user = lowerText(user);  // as the login stores it
    const std::string password = in.ConsumeRemainingBytesAsString();
    const std::string sealed = cipher().encrypt(password);
    const RememberedCredentials r =
        parseRememberedCredentials(user + "525400123456\n" + sealed + "\n", cipher(), "creds");
    std::string clear;
    try {
        clear = cipher().decrypt(sealed);
    } catch (const CipherError&) {
        return;  // not UTF-8: the login prompt never gives such a password
    }
    // Reading folds case again, for all of Unicode: a stored name comes back folded.
    FUZZ_CHECK(r.username == lowerText(user), "the user name did not survive the file");
    FUZZ_CHECK(r.password == password && clear == password, "the password did not survive the file");
}

// The token file: read whole, then decrypted; a damaged file is a CipherError.
void checkTokenFile(const std::string& content) {
    const std::string path = fuzz::writeScratch("tok", content);
    const std::string read = safeReadFile(path);
    FUZZ_CHECK(read == content, "the token file was not read as written");
    try {
        (void)cipher().decrypt(read);
    } catch (const CipherError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: checkAnyContent(in.ConsumeRemainingBytesAsString()); break;
        case 1: checkWrittenForm(in); break;
        default: checkTokenFile(in.ConsumeRemainingBytesAsString()); break;
    }
    return 0;
}
