// The DNS settings a connect reads from OpenVPN's log as pushed by the
// device: whatever is read is what the up/down script would apply. Each
// server is an address by the rule written out here from its definition,
// each domain a name by it, none holds a control character or came from
// nowhere, and domains come only with a server.
#include <string>

#include "client/tunnel/resolver.h"
#include "fuzz_support.h"

namespace {

bool digits(const std::string& s, const char* alphabet, size_t most) {
    return !s.empty() && s.size() <= most && s.find_first_not_of(alphabet) == std::string::npos;
}

std::vector<std::string> split(const std::string& s, char at) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = s.find(at, start)) != std::string::npos; start = end + 1) parts.push_back(s.substr(start, end - start));
    parts.push_back(s.substr(start));
    return parts;
}

bool ipv4(const std::string& s) {
    const auto octets = split(s, '.');
    if (octets.size() != 4) return false;
    for (const auto& o : octets)
        if (!digits(o, "0123456789", 3) || (o.size() > 1 && o[0] == '0') || std::stoi(o) > 255) return false;
    return true;
}

// Groups of one to four hex digits, "" for none.
bool groups(const std::string& s, size_t& count) {
    count = 0;
    if (s.empty()) return true;
    for (const auto& g : split(s, ':')) {
        if (!digits(g, "0123456789abcdefABCDEF", 4)) return false;
        ++count;
    }
    return true;
}

bool ipv6(const std::string& s) {
    const size_t gap = s.find("::");
    size_t head = 0, tail = 0;
    if (gap == std::string::npos) return s.find(':') != std::string::npos && groups(s, head) && head == 8;
    if (s.find("::", gap + 1) != std::string::npos) return false;
    return groups(s.substr(0, gap), head) && groups(s.substr(gap + 2), tail) && head + tail <= 7;
}

bool domain(const std::string& s) {
    if (s.empty() || s.size() > 253 || s.back() == '.') return false;
    for (const auto& label : split(s, '.')) {
        if (!digits(label, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-", 63)) return false;
        if (label.front() == '-' || label.back() == '-') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string log(reinterpret_cast<const char*>(data), size);
    const PushedDns pushed = pushedDnsOf(log);
    for (const auto& server : pushed.servers) {
        FUZZ_CHECK(ipv4(server) || ipv6(server), "a server that is no address");
        FUZZ_CHECK(log.find("dhcp-option") != std::string::npos && log.find(server) != std::string::npos,
                   "a server the log does not hold");
    }
    for (const auto& name : pushed.domains) {
        FUZZ_CHECK(domain(name), "a domain that is no name");
        FUZZ_CHECK(log.find(name) != std::string::npos, "a domain the log does not hold");
    }
    FUZZ_CHECK(pushed.domains.empty() || !pushed.servers.empty(), "domains without a server");
    FUZZ_CHECK(pushed.any() == !pushed.servers.empty(), "settings said pushed without a server");
    FUZZ_CHECK(pushed.servers.empty() || log.find("PUSH: Received control message: '") != std::string::npos,
               "settings outside a control message");
    return 0;
}
