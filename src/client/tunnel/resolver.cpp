#include "client/tunnel/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>

#include "client/tunnel/tunnellog.h"
#include "utils/log.h"
#include "utils/modules.h"
#include "utils/shell.h"

namespace {

const char* const RESOLVECTL = "/usr/bin/resolvectl";
const char* const RESOLVED_RUNTIME = "/run/systemd/resolve";  // there while systemd-resolved runs
const char* const RESOLVCONF = "/sbin/resolvconf";
const char* const OWN_SCRIPT = "update-dns";
// The name Debian's script registers the tunnel's settings under.
const char* const RESOLVCONF_ENTRY = "trelvpn.openvpn";
const size_t SCRIPT_HEAD = 64 * 1024;  // openresolv names itself near its top

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool isDirectory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string realPath(const char* path) {
    char resolved[PATH_MAX];
    return ::realpath(path, resolved) ? resolved : "";
}

// Whether the resolvconf program is openresolv's (a script that names
// itself) rather than Debian's resolvconf package.
bool isOpenresolv(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string head(SCRIPT_HEAD, '\0');
    const ssize_t n = ::read(fd, head.data(), head.size());
    ::close(fd);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return head.find("openresolv") != std::string::npos;
}

bool ipAddress(const std::string& text) {
    unsigned char raw[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), raw) == 1 || inet_pton(AF_INET6, text.c_str(), raw) == 1;
}

bool domainName(const std::string& text) {
    std::string name = text;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    std::istringstream labels(name);
    for (std::string label; std::getline(labels, label, '.');) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-') return false;
    }
    return name.back() != '.';
}

// One pushed option ("dhcp-option DNS 10.0.0.1") into pushed, when it is one
// of the DNS options and its value is well formed.
void addOption(const std::string& option, PushedDns& pushed) {
    std::istringstream words(option);
    std::string kind, name, value, more;
    if (!(words >> kind >> name >> value) || (words >> more) || kind != "dhcp-option") return;
    if ((name == "DNS" || name == "DNS6") && ipAddress(value)) pushed.servers.push_back(value);
    if ((name == "DOMAIN" || name == "DOMAIN-SEARCH") && domainName(value)) pushed.domains.push_back(value);
}

}  // namespace

const char* const DNS_NOT_APPLIED =
    "WARNING: The device pushed DNS servers or domains, but nothing on this machine can apply them: "
    "names of the company network will not resolve. Install systemd-resolved, resolvconf or openresolv.";

ResolverManager findResolverManager() {
    if (executable(RESOLVECTL) && isDirectory(RESOLVED_RUNTIME))
        return {"systemd-resolved", true, "systemd-resolved: pushed servers and domains go to the trelvpn link"};
    if (!executable(RESOLVCONF))
        return {"", false,
                "no resolver manager: DNS servers a device pushes would not take effect "
                "(install systemd-resolved, resolvconf or openresolv)"};
    if (realPath(RESOLVCONF).ends_with("/resolvectl"))
        return {"systemd-resolved", false,
                "systemd-resolved is installed but not running: DNS servers a device pushes would not take effect"};
    const std::string name = isOpenresolv(RESOLVCONF) ? "openresolv" : "resolvconf";
    return {name, true, name + ": pushed servers and domains take effect"};
}

std::string dnsScriptFor(const ResolverManager& manager) {
    if (manager.name != "systemd-resolved" || !manager.applies) return DEBIAN_DNS_SCRIPT;
    const std::string own = helperDirectory() + "/" + OWN_SCRIPT;
    // The path becomes a word of a profile line: plain characters only.
    const bool plain = own.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-") ==
                       std::string::npos;
    if (plain && executable(own)) return own;
    LOG_WARNING("The up/down script %s is missing or its path unusable; using %s", own, DEBIAN_DNS_SCRIPT);
    return DEBIAN_DNS_SCRIPT;
}

PushedDns pushedDnsOf(const std::string& logText) {
    PushedDns pushed;
    for (const auto& option : pushedOptions(logText)) addOption(option, pushed);
    return pushed;
}

void forgetTunnelDns() {
    if (!executable(RESOLVCONF)) return;
    // Gone already when the daemon's own down script ran: resolvconf then
    // only complains, which is of no interest.
    shellCmdOutput(std::vector<std::string>{RESOLVCONF, "-d", RESOLVCONF_ENTRY}, true);
}
