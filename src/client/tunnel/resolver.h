// DNS through the tunnel: which resolver manager the machine has, the
// up/down script that hands the device's DNS settings to it, and the DNS
// settings the device pushed as OpenVPN's log shows them.
#pragma once
#include <string>
#include <vector>

// The resolver manager found on this machine.
struct ResolverManager {
    std::string name;      // "systemd-resolved", "openresolv", "resolvconf", or "" for none
    bool applies = false;  // whether DNS settings pushed through the tunnel take effect
    std::string detail;    // one line for people
};

// The up/down script (packaging/update-dns) chooses the manager the same way
// when it runs: a running systemd-resolved first, then a resolvconf that is
// not systemd-resolved's.
ResolverManager findResolverManager();

// The up/down script for the profile, for every manager: the program's own
// update-dns, which finds the manager when it runs and passes on only IP
// literals and domain names. Checked as a program module is (helperProgram):
// an unsafe script ends the run with one line; a missing one, or one whose
// path cannot stand in a profile line, throws Failure.
std::string dnsScript();

// The DNS servers and domains among the options the device pushed, as
// OpenVPN logs them ("PUSH: Received control message: '...'"), by the rule
// the up/down script applies: a server is an IPv4 literal of four decimal
// octets without leading zeros or an IPv6 literal of hex groups (no embedded
// IPv4 form, no zone); a domain is a name of letters, digits and inner
// hyphens (labels of at most 63, 253 in all), given without its one trailing
// dot. Any other value, an option with more words or a control character
// (a NUL among them), is left out alone; domains count only when a server
// does.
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
