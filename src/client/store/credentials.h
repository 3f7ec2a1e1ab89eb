// The credentials owner: the user's name and password as this run knows
// them, the remembered credentials file in the home, OpenVPN's root-only copy
// and the token file. Only this class reads or writes those files.
#pragma once
#include <memory>
#include <string>

#include "utils/cipher.h"
#include "utils/lockfile.h"

struct RememberedCredentials {
    std::string username, password, hashed, encrypted;
};

// Parses the file content: two words, the user word (user name followed by the
// MAC digits, or an older form) and the cipher word. Logs the documented
// warnings; a cipher word that does not decrypt leaves only `encrypted` set.
RememberedCredentials parseRememberedCredentials(const std::string& content, const AESStringCipher& cipher,
                                                 const std::string& fileName);

class Credentials {
public:
    // The cipher of the environment env (Failure for an unknown one); a
    // private cloud switches to its own.
    void useEnvironment(const std::string& env);
    // Opens CREDS_FILE with its exclusive lock, unless this run holds it already.
    void open();
    // The remembered user name and password from the open file.
    void readRemembered();
    // A user name and password typed or given: encrypted and hashed at once.
    void setTyped(const std::string& user, const std::string& pass);
    bool known() const { return !username.empty(); }
    const std::string& user() const { return username; }
    const std::string& hash() const { return hashed; }
    const std::string& cipherText() const { return encrypted; }

    // OpenVPN reads the user name and password from a root-only copy; the
    // file in the home stays as it was and is let go.
    void writeOpenVPNCopy(const std::string& mac, bool vorlanAuth);
    // The remembered form, replacing CREDS_FILE.
    void writeRemembered(const std::string& mac);
    void forgetRemembered();
    void writeToken(const std::string& token);
    // Throws CipherError when the token was written under another key or damaged.
    std::string readToken() const;
    // Lets go of the file's lock (a clear removes it, a watcher holds nothing).
    void release() { credsPtr.reset(); }

private:
    std::string username, password, hashed, encrypted;
    std::unique_ptr<AESStringCipher> cipher;
    std::unique_ptr<FileHandle> credsPtr;
};
