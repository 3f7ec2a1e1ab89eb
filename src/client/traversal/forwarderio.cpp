#include "client/traversal/forwarderio.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

void forwarderNote(const std::string& text) {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::fprintf(stderr, "%s vorlan-sase-relay[%d]: %s\n", stamp, static_cast<int>(getpid()), text.c_str());
    std::fflush(stderr);
}

int forwarderFailure(int control, const std::string& why) {
    forwarderNote(why);
    try {
        if (control >= 0) sendLinkMessage(control, {{"error", why}});
    } catch (const std::exception&) {
    }
    return 1;
}

std::string linkText(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

unsigned linkPort(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return 0;
    const long long p = it->get<long long>();
    return p >= 1 && p <= 65535 ? static_cast<unsigned>(p) : 0;
}
