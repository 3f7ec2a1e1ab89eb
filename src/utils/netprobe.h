// Probes of the host's network, read from the kernel without any program.
#pragma once
#include <string>
#include <utility>

// A default route: the interface and the gateway (dotted IPv4, "" for a
// route on the link itself). Both "" when there is none.
struct DefaultRoute {
    std::string interface, gateway;
    bool operator==(const DefaultRoute&) const = default;
};

// The first usable IPv4 default route of a routing table's text, laid out as
// /proc/net/route lists it: a line of headings, then one route a line, in the
// kernel's order (lowest metric first). A route that is down or rejects
// (unreachable, blackhole, prohibit: interface "*") is passed over, as the
// kernel passes over it for the next one.
DefaultRoute defaultRouteIn(const std::string& table);
// The same of the process's network namespace. The network check and the
// connect both name this route.
DefaultRoute defaultRoute();

// MAC (six lowercase hexadecimal pairs with colons) and IPv4 address (without
// prefix length) of the interface of the first default route, in the kernel's
// listing order; two empty texts when there is no such route, or when its
// interface lacks either an Ethernet MAC or an IPv4 address.
std::pair<std::string, std::string> getActiveNetworkMACIP();

// True when the interface exists and holds an IPv4 or IPv6 address.
bool interfaceHasAddress(const std::string& name);
