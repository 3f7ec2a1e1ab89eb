#include "utils/user.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "utils/failure.h"
#include "utils/log.h"

std::string USER;
std::string USER_HOME;
std::string CONFIG_PATH;
std::string CACHE_PATH;
std::string LOG_PATH;
std::string STATE_PATH;
const char* const STATE_ROOT = "/var/lib/vorlan-sase/";
int DEVNULL = -1;

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> loginName() {
    const char* name = getlogin();
    if (!name || !*name) return std::nullopt;
    return std::string(name);
}

std::string nameFromEnvironmentOrAccount() {
    for (const char* variable : {"LOGNAME", "LNAME", "USERNAME"}) {
        auto value = environment(variable);
        if (value && !value->empty()) return *value;
    }
    struct passwd* account = getpwuid(getuid());
    if (!account) throw Failure("Cannot find the name of the invoking user");
    return account->pw_name;
}

// pkexec writes a plain decimal id; anything else means a tampered environment.
uid_t parseUid(const std::string& text) {
    bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    errno = 0;
    unsigned long long value = digitsOnly ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    if (!digitsOnly || errno == ERANGE || value > static_cast<unsigned long long>(static_cast<uid_t>(-1))) {
        throw Failure("PKEXEC_UID is not a whole number: " + text);
    }
    return static_cast<uid_t>(value);
}

std::string homeOf(const std::string& user) {
    const UserAccount* account = accountNamed(user);
    if (!account) throw Failure("No account for user " + user);
    std::string home = account->home;
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home;
}

// True when name is an account of another user than the caller: neither the
// real user nor, under sudo, the user who called it. A name without an
// account names nobody (the run fails on it later).
bool namesAnotherAccount(const std::string& name) {
    const UserAccount* account = accountNamed(name);
    if (!account || account->uid == getuid()) return false;
    auto sudoUid = environment("SUDO_UID");
    return !(sudoUid && *sudoUid == std::to_string(account->uid));
}

}  // namespace

const UserAccount* accountNamed(const std::string& name) {
    static std::map<std::string, std::optional<UserAccount>> known;
    auto found = known.find(name);
    if (found == known.end()) {
        struct passwd* entry = getpwnam(name.c_str());
        std::optional<UserAccount> account;
        if (entry) account = UserAccount{name, entry->pw_uid, entry->pw_dir ? entry->pw_dir : ""};
        found = known.emplace(name, std::move(account)).first;
    }
    return found->second ? &*found->second : nullptr;
}

std::string getUser() {
    if (auto login = loginName()) return *login;
    auto user = environment("USER");
    // USER set to another account's name speaks for the real user instead:
    // under sudo, root, whose caller SUDO_USER names.
    if (user && namesAnotherAccount(*user)) {
        struct passwd* real = getpwuid(getuid());
        if (!real) throw Failure("Cannot find the name of the invoking user");
        user = real->pw_name;
    }
    if (!user) return nameFromEnvironmentOrAccount();
    if (*user != "root") return *user;
    if (auto sudoUser = environment("SUDO_USER")) return *sudoUser;
    if (auto pkexecUid = environment("PKEXEC_UID")) {
        if (struct passwd* account = getpwuid(parseUid(*pkexecUid))) return account->pw_name;
    }
    return "root";
}

bool isPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

void loadSupportLibrary() {
    if (DEVNULL < 0) {
        DEVNULL = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (DEVNULL < 0) throw Failure(std::string("Cannot open /dev/null: ") + std::strerror(errno));
    }
    USER = getUser();
    USER_HOME = homeOf(USER);
    CONFIG_PATH = USER_HOME + "/.config/" + PROGRAM_NAME + "/";
    CACHE_PATH = USER_HOME + "/.cache/" + PROGRAM_NAME + "/";
    LOG_PATH = CACHE_PATH + "log/";
    // USER becomes a directory name under /var/lib: it must not climb out of it.
    if (!isPlainFileName(USER)) throw Failure("Invalid user name: " + USER);
    STATE_PATH = STATE_ROOT + USER + "/";
    trelLogger logger;
}
