#include "utils/rootenv.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace {

const char* const ALLOWED[] = {
    "TERM", "LANG", "TZ",
    // The C library's locale categories: LC_ALL and the categories it knows.
    "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME",
    "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
    // What libcurl reads: the lower-case http_proxy only (an upper-case one may come from a web server).
    "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
    "SUDO_USER", "SUDO_UID", "SUDO_GID", "PKEXEC_UID", "USER", "VORLAN_SASE_SETTINGS",
};

}  // namespace

bool allowedForRoot(const std::string& name) {
    for (const char* allowed : ALLOWED)
        if (name == allowed) return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> allowedEntries(const char* const* entries) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* const* entry = entries; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (!equals) continue;
        std::string name(*entry, static_cast<size_t>(equals - *entry));
        if (!allowedForRoot(name)) continue;
        // getenv gives the first of repeated names: so does the filter. At
        // most one entry per allowed name is kept, so this stays short.
        const bool seen = std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == name; });
        if (!seen) kept.emplace_back(std::move(name), equals + 1);
    }
    return kept;
}

void keepOnlyAllowedEnvironment() {
    if (geteuid() != 0) return;
    const auto kept = allowedEntries(environ);
    clearenv();
    for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
    setenv("PATH", ROOT_PATH, 1);
}
