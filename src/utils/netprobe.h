// Probes of the host's network, read from the kernel without any program.
#pragma once
#include <string>
#include <utility>

// MAC (six lowercase hexadecimal pairs with colons) and IPv4 address (without
// prefix length) of the interface of the first default route, in the kernel's
// listing order; two empty texts when there is no such route, or when its
// interface lacks either an Ethernet MAC or an IPv4 address.
std::pair<std::string, std::string> getActiveNetworkMACIP();

// True when the interface exists and holds an IPv4 or IPv6 address.
bool interfaceHasAddress(const std::string& name);
