// DNS through the tunnel: which resolver manager the machine has, the
// up/down script that hands the device's DNS settings to it, and the DNS
// settings the device pushed as OpenVPN's log shows them.
#pragma once
#include <string>
#include <vector>

// Debian's up/down script (package openvpn), which hands the settings to resolvconf.
inline constexpr const char* DEBIAN_DNS_SCRIPT = "/etc/openvpn/update-resolv-conf";

// The resolver manager found on this machine.
struct ResolverManager {
    std::string name;      // "systemd-resolved", "openresolv", "resolvconf", or "" for none
    bool applies = false;  // whether DNS settings pushed through the tunnel take effect
    std::string detail;    // one line for people
};

ResolverManager findResolverManager();

// The up/down script for the profile: the program's own for systemd-resolved,
// Debian's (which hands the settings to resolvconf) otherwise.
std::string dnsScriptFor(const ResolverManager& manager);

// The DNS servers and domains among the options the device pushed, as
// OpenVPN logs them ("PUSH: Received control message: '...'"). Values that
// are not an IP address or a domain name are left out.
struct PushedDns {
    std::vector<std::string> servers, domains;
    bool any() const { return !servers.empty() || !domains.empty(); }
};

PushedDns pushedDnsOf(const std::string& logText);

// The warning for pushed DNS settings that nothing on the machine applies.
extern const char* const DNS_NOT_APPLIED;

// After a tunnel came up through resolvconf: forgets the tunnel's entry
// when a daemon killed outright left it behind. Does nothing for the other
// managers: systemd-resolved drops the settings of a link that is gone.
void forgetTunnelDns();
