// The credentials file, OpenVPN's copy of it, and the token file.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "client/store/credentials.h"
#include "client/store/paths.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/safefile.h"
#include "utils/shell.h"
#include "utils/utf8.h"

namespace {

bool allHex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The last n characters (all of them when shorter).
std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

std::string dropTail(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, s.size() - n) : ""; }

std::string macDigits(const std::string& mac) {
    std::string digits = mac;
    digits.erase(std::remove(digits.begin(), digits.end(), ':'), digits.end());
    return digits;
}

// The user word of a remembered file: the current form is the user name
// followed by the 12 MAC digits; older ones appended 13 digits, ":" and a host name.
std::string userFromWord(const std::string& word) {
    if (allHex(tail(word, 12))) return lowerText(dropTail(word, 12));
    LOG_WARNING("Username does not contain device MAC. Old style overloading detected!");
    std::string rest = word.substr(0, word.find(':'));
    if (allHex(tail(rest, 13))) return lowerText(dropTail(rest, 13));
    LOG_INFO("username not overloaded with MAC address, kid mode and hostname.");
    return lowerText(rest);
}

}  // namespace

RememberedCredentials parseRememberedCredentials(const std::string& content, const AESStringCipher& cipher,
                                                 const std::string& fileName) {
    RememberedCredentials r;
    std::vector<std::string> words;
    std::istringstream in(content);
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() != 2) {
        LOG_WARNING("File %s malformed or empty.", fileName);
        return r;
    }
    r.encrypted = words[1];
    r.username = userFromWord(words[0]);
    try {
        r.password = cipher.decrypt(r.encrypted);
        r.hashed = sha512Hex(r.password);
    } catch (const CipherError&) {
        r.username.clear();
        r.password.clear();
        LOG_WARNING("Old style password hash encountered, ignoring saved password.");
    }
    return r;
}

void Credentials::useEnvironment(const std::string& env) { cipher = std::make_unique<AESStringCipher>(env); }

void Credentials::open() {
    if (!credsPtr) credsPtr = openFileWithExclusiveLock(CREDS_FILE, "r+", true, true);
}

void Credentials::readRemembered() {
    RememberedCredentials r = parseRememberedCredentials(credsPtr ? credsPtr->readAll() : "", *cipher, CREDS_FILE);
    username = r.username;
    password = r.password;
    hashed = r.hashed;
    encrypted = r.encrypted;
}

void Credentials::setTyped(const std::string& user, const std::string& pass) {
    username = user;
    password = pass;
    encrypted = cipher->encrypt(password);
    hashed = sha512Hex(password);
}

// OpenVPN reads its user name and password from a root-only copy: the file in
// the home stays as it was until close decides its fate.
void Credentials::writeOpenVPNCopy(const std::string& mac, bool vorlanAuth) {
    if (!credsPtr) throw Failure("The credentials file " + CREDS_FILE + " could not be opened");
    std::string content = vorlanAuth ? username + macDigits(mac) + "\n" + hashed + "\n"
                                     : username + "\n" + password + "\n";
    safeWriteFile(OVPN_CREDS, content, 0600);
    safeChmod(OVPN_CREDS, 0600);
    credsPtr->close();
    credsPtr.reset();
}

void Credentials::writeRemembered(const std::string& mac) {
    // Replaced, not emptied and written: a kill or a full disk in between
    // must not lose the credentials the user asked to keep.
    auto handle = openFileWithExclusiveLock(CREDS_FILE, "r+", true, true);
    if (!handle) throw Failure("Unable to write the credentials file " + CREDS_FILE);
    handle->replace(CREDS_FILE, username + macDigits(mac) + "\n" + encrypted + "\n");
    handle->close();
    safeChmod(CREDS_FILE, 0600);
    safeGiveToUser(CREDS_FILE);
}

void Credentials::forgetRemembered() { safeRemove(CREDS_FILE); }

void Credentials::writeToken(const std::string& token) {
    ::close(safeReplaceFile(TOKEN_FILE, cipher->encrypt(token), 0600));
    safeChmod(TOKEN_FILE, 0600);
}

std::string Credentials::readToken() const { return cipher->decrypt(safeReadFile(TOKEN_FILE)); }
