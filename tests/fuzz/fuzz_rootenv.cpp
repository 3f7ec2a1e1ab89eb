// The environment a run as root keeps of its caller's: entries split at NUL
// bytes, as execve hands them over. Only allowed names are kept, each once,
// with the value of its first entry (the one getenv reads), in their order,
// and never more than the allow-list holds.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "utils/rootenv.h"

namespace {

// What a root run may keep, written out: the terminal, the language, the C
// library's locale categories, the time zone, libcurl's proxies, what sudo
// and pkexec say of the caller, USER and the settings file.
const std::set<std::string> MAY_BE_KEPT = {
    "TERM", "LANG", "TZ", "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY",
    "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
    "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "SUDO_USER",
    "SUDO_UID", "SUDO_GID", "PKEXEC_UID", "USER", "VORLAN_SASE_SETTINGS"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> given;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        given.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<const char*> entries;
    for (const auto& e : given) entries.push_back(e.c_str());
    entries.push_back(nullptr);

    std::map<std::string, std::string> first;  // what getenv would read
    std::vector<std::string> order;
    for (const auto& e : given) {
        const size_t equals = e.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = e.substr(0, equals);
        if (first.emplace(name, e.substr(equals + 1)).second) order.push_back(name);
    }
    const auto kept = allowedEntries(entries.data());
    std::set<std::string> names;
    size_t at = 0;
    for (const auto& [name, value] : kept) {
        FUZZ_CHECK(MAY_BE_KEPT.count(name), "a name kept that is not allowed");
        FUZZ_CHECK(names.insert(name).second, "a name kept twice");
        FUZZ_CHECK(first.count(name) && first[name] == value, "not the first value of a name");
        while (at < order.size() && order[at] != name) ++at;
        FUZZ_CHECK(at < order.size(), "kept out of their order");
    }
    for (const auto& name : order)
        FUZZ_CHECK(!MAY_BE_KEPT.count(name) || names.count(name), "an allowed name dropped");
    FUZZ_CHECK(kept.size() <= MAY_BE_KEPT.size(), "more kept than the allow-list holds");
    return 0;
}
