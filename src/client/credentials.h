// Reading the remembered form of the credentials file.
#pragma once
#include <string>

#include "utils/cipher.h"

struct RememberedCredentials {
    std::string username, password, hashed, encrypted;
};

// Parses the file content: two words, the user word (user name followed by the
// MAC digits, or an older form) and the cipher word. Logs the documented
// warnings; a cipher word that does not decrypt leaves only `encrypted` set.
RememberedCredentials parseRememberedCredentials(const std::string& content, const AESStringCipher& cipher,
                                                 const std::string& fileName);
