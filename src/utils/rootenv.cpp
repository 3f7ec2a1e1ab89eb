/*
 * Rebuilds the environment of a root run from an allow list: wanted entries are copied out,
 * everything is cleared, then the copies and a fixed PATH are set.
 */
#include "utils/rootenv.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace {

const char* const ALLOWED[] = {
    "TERM", "LANG", "TZ",
    // What libcurl reads: the lower-case http_proxy only (an upper-case one may come from a web server).
    "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
    "SUDO_USER", "SUDO_UID", "SUDO_GID", "PKEXEC_UID", "USER", "VORLAN_SASE_SETTINGS",
};

}  // namespace

bool allowedForRoot(const std::string& name) {
    // The size check turns away a bare "LC_"; "LC_ALL" passes.
    if (name.rfind("LC_", 0) == 0 && name.size() > 3) return true;
    for (const char* allowed : ALLOWED)
        if (name == allowed) return true;
    return false;
}

void keepOnlyAllowedEnvironment() {
    if (geteuid() != 0) return;
    std::vector<std::pair<std::string, std::string>> kept;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (!equals) continue;
        std::string name(*entry, static_cast<size_t>(equals - *entry));
        if (allowedForRoot(name)) kept.emplace_back(std::move(name), equals + 1);
    }
    // kept holds its own copies of names and values, because this discards the table that environ
    // points to.
    clearenv();
    for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
    // PATH is not on the list, so no caller's value is left to compete.
    setenv("PATH", ROOT_PATH, 1);
}
