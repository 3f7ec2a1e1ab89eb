#include "client/tunnel/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "client/tunnel/tunnellog.h"
#include "utils/failure.h"
#include "utils/modules.h"
#include "utils/shell.h"

namespace {

const char* const RESOLVECTL = "/usr/bin/resolvectl";
const char* const RESOLVED_RUNTIME = "/run/systemd/resolve";  // there while systemd-resolved runs
const char* const RESOLVCONF = "/sbin/resolvconf";
const char* const OWN_SCRIPT = "update-dns";
// The name the up/down script registers the tunnel's settings under with resolvconf.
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

// An IPv4 literal of four decimal octets without leading zeros (inet_pton's
// rule), or an IPv6 literal of hex groups: no embedded IPv4 form, no zone.
std::string withoutTrailingDot(const std::string& name) {
    return !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
}

bool ipAddress(const std::string& text) {
    unsigned char raw[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text.c_str(), raw) == 1) return true;
    return text.find('.') == std::string::npos && inet_pton(AF_INET6, text.c_str(), raw) == 1;
}

// Labels of letters, digits and inner hyphens, at most 63 each and 253 in
// all, with one trailing dot allowed.
bool domainName(const std::string& text) {
    const std::string name = withoutTrailingDot(text);
    if (name.empty() || name.size() > 253) return false;
    std::istringstream labels(name);
    for (std::string label; std::getline(labels, label, '.');) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-') return false;
    }
    return name.back() != '.';
}

bool hasControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// One pushed option ("dhcp-option DNS 10.0.0.1") into pushed, when it is one
// of the DNS options and its value is well formed. An option with a control
// character (a NUL, which would end the value for inet_pton, among them) is
// dropped whole.
void addOption(const std::string& option, PushedDns& pushed) {
    if (hasControl(option)) return;
    std::istringstream words(option);
    std::string kind, name, value, more;
    if (!(words >> kind >> name >> value) || (words >> more) || kind != "dhcp-option") return;
    if ((name == "DNS" || name == "DNS6") && ipAddress(value)) pushed.servers.push_back(value);
    if ((name == "DOMAIN" || name == "DOMAIN-SEARCH") && domainName(value))
        pushed.domains.push_back(withoutTrailingDot(value));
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

std::string dnsScript() {
    const std::string script = helperProgram(OWN_SCRIPT);
    // The path becomes a word of a profile line: plain characters only.
    if (script.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-") !=
        std::string::npos)
        throw Failure("The up/down script's path " + script + " cannot stand in the profile");
    return script;
}

PushedDns pushedDnsOf(const std::string& logText) {
    PushedDns pushed;
    for (const auto& option : pushedOptions(logText)) addOption(option, pushed);
    // Domains without a server name a resolver entry that answers nothing:
    // the up/down script applies none of them, so none counts.
    if (pushed.servers.empty()) pushed.domains.clear();
    return pushed;
}

void forgetTunnelDns() {
    if (!executable(RESOLVCONF)) return;
    // Gone already when the daemon's own down script ran: resolvconf then
    // only complains, which is of no interest.
    shellCmdOutput(std::vector<std::string>{RESOLVCONF, "-d", RESOLVCONF_ENTRY}, true);
}
