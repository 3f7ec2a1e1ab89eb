#include "utils/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/console.h"
#include "utils/failure.h"
#include "utils/jsontext.h"
#include "utils/log.h"
#include "utils/rootonly.h"

namespace {

constexpr const char* DEFAULT_SETTINGS = "/etc/vorlan-sase/settings.json";
constexpr const char* ENVIRONMENTS[] = {"production", "QA", "development", "custom"};
constexpr long long MAX_PROMPT_IDLE_SECONDS = 86400;

std::optional<nlohmann::ordered_json> loaded;

// The one line the user sees; it names the file and what to do, never a value.
[[noreturn]] void refuse(const std::string& line) {
    print(line);
    LOG_ERROR(line);
    throw EndOfRun{1};
}

std::string prefix() { return "Installation settings: " + settingsPath(); }

const char* namedSettings() {
    const char* path = std::getenv("VORLAN_SASE_SETTINGS");
    return path && *path ? path : nullptr;
}

// A file named in the environment gets this one line whatever is wrong with
// it, its place or its content: a line that told a missing file from one
// that is not JSON would let any caller learn which root-only paths exist.
const char* const NAMED_REFUSAL =
    "Installation settings: refusing the file VORLAN_SASE_SETTINGS names; it must be a regular file that root owns "
    "in directories that root owns, none of them writable by others than root, and hold the installation settings.";

// What is wrong with the settings file: line for the default file, the fixed
// line for a named one.
[[noreturn]] void refuseSettings(const std::string& line) { refuse(namedSettings() ? NAMED_REFUSAL : line); }

// Reads all of fd and closes it.
std::string readAndClose(int fd, const std::string& what, const std::string& need) {
    std::string content;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            refuseSettings(what + " cannot be read (" + std::strerror(err) + "); it must give " + need + ".");
        }
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

// Reads a file that holds secrets or decides whom we trust: it must be a
// regular file that only root can change. need says what the file must give.
std::string readRootOnlyFile(const std::string& path, const std::string& what, const std::string& need) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        refuse(what + " cannot be read (" + std::strerror(errno) + ")" +
               (errno == ENOENT ? "; create it with " : "; it must give ") + need + ".");
    struct stat st {};
    std::string problem;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) problem = " is not a regular file";
    else if (st.st_uid != 0) problem = " is owned by uid " + std::to_string(st.st_uid) + ", not by root";
    else if (st.st_mode & (S_IWGRP | S_IWOTH)) problem = " is writable by others than root";
    if (!problem.empty()) {
        ::close(fd);
        refuse(what + problem + "; refusing to use it (make it root's, mode 0600).");
    }
    return readAndClose(fd, what, need);
}

// A settings file named in the environment is used only when root alone can
// change it and every directory above it. The refusal is the same line
// whatever the path is: it tells nothing of what exists there or whose it is.
std::string readSettingsFile(const std::string& need) {
    const char* named = namedSettings();
    if (!named) return readRootOnlyFile(DEFAULT_SETTINGS, prefix(), need);
    std::string why;
    const int fd = openRootOnlyFile(named, why);
    if (fd < 0) refuse(NAMED_REFUSAL);
    return readAndClose(fd, prefix(), need);
}

const nlohmann::ordered_json& settings(const std::string& need) {
    if (loaded) return *loaded;
    ParsedJSON parsed = parseJSONText(readSettingsFile(need));
    if (!parsed.value)
        refuseSettings(prefix() + " is not valid JSON (" + parsed.problem + "); fix it to give " + need + ".");
    if (!parsed.value->is_object())
        refuseSettings(prefix() + " does not hold a JSON object; fix it to give " + need + ".");
    loaded = std::move(parsed.value);
    return *loaded;
}

// A member that must be a non-empty text, or nothing when it is absent.
std::optional<std::string> textMember(const nlohmann::ordered_json& obj, const std::string& key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// The settings when they can be read and trusted, without a word otherwise:
// for a value that has a default, an unreadable file is no reason to stop.
std::optional<nlohmann::ordered_json> quietSettings() {
    if (loaded) return loaded;
    std::string why;
    const int fd = namedSettings() ? openRootOnlyFile(namedSettings(), why)
                                   : open(DEFAULT_SETTINGS, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= (1 << 20);
    std::string content;
    char buf[4096];
    for (ssize_t n; trusted && (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    ParsedJSON parsed = parseJSONText(content);
    if (!trusted || !parsed.value || !parsed.value->is_object()) return std::nullopt;
    return parsed.value;
}

}  // namespace

int promptIdleSeconds(int defaultSeconds) {
    const auto all = quietSettings();
    if (!all) return defaultSeconds;
    auto it = all->find("promptIdleSeconds");
    if (it == all->end() || it->is_null()) return defaultSeconds;
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > MAX_PROMPT_IDLE_SECONDS)
        refuse(prefix() + " has a \"promptIdleSeconds\" that is not a whole number of seconds from 1 to " +
               std::to_string(MAX_PROMPT_IDLE_SECONDS) + "; fix it or remove it.");
    return static_cast<int>(it->get<long long>());
}

bool knownEnvironment(const std::string& name) {
    for (const char* env : ENVIRONMENTS)
        if (name == env) return true;
    return false;
}


std::string settingsPath() {
    const char* named = namedSettings();
    return named ? named : DEFAULT_SETTINGS;
}

std::string applicationToken() {
    auto token = textMember(settings("\"applicationToken\""), "applicationToken");
    if (!token)
        refuseSettings(prefix() +
                       " has no \"applicationToken\"; set it to the application token of your Vorlan cloud.");
    return *token;
}

std::string secretKeyText(const std::string& envName) {
    if (!knownEnvironment(envName)) throw Failure("Unknown environment '" + envName + "'");
    const nlohmann::ordered_json& all = settings("\"secretKeys\"");
    auto keys = all.find("secretKeys");
    if (keys == all.end() || !keys->is_object())
        refuseSettings(prefix() +
                       " has no \"secretKeys\"; set it to the key texts of the environments of your Vorlan cloud.");
    std::string env = envName;
    if (env == "custom" && !textMember(*keys, env)) env = "QA";  // a private gateway shares QA's key
    auto text = textMember(*keys, env);
    if (!text)
        refuseSettings(prefix() + " has no \"secretKeys\" entry \"" + env + "\"; set it to the key text of the " + env +
               " environment of your Vorlan cloud.");
    return *text;
}

std::string caBundlePath() {
    const nlohmann::ordered_json& all = settings("\"applicationToken\" and \"secretKeys\"");
    auto it = all.find("caBundle");
    if (it == all.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
        return "";
    if (!it->is_string())
        refuseSettings(prefix() +
                       " has a \"caBundle\" that is not a text; set it to the path of a PEM file or remove it.");
    std::string path = it->get<std::string>();
    readRootOnlyFile(path, prefix() + ": \"caBundle\" " + path, "PEM certificates");
    return path;
}

std::optional<RelayCredentials> relayCredentials() {
    const nlohmann::ordered_json& all = settings("\"applicationToken\" and \"secretKeys\"");
    auto it = all.find("relay");
    if (it == all.end() || it->is_null()) return std::nullopt;
    const auto username = it->is_object() ? textMember(*it, "username") : std::nullopt;
    const auto password = it->is_object() ? textMember(*it, "password") : std::nullopt;
    if (!username || !password)
        refuse(prefix() + " has a \"relay\" without a \"username\" and a \"password\"; set both to the "
                          "relay credentials of your Vorlan cloud or remove it.");
    return RelayCredentials{*username, *password};
}

void resetSettingsForTests() { loaded.reset(); }
