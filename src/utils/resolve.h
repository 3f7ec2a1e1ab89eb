// The program's one name resolver: getaddrinfo bounded by a time limit and
// ended early by an interrupt, so that no lookup can hold a run for as long
// as the system resolver cares to wait.
#pragma once
#include <string>
#include <vector>

// What one lookup found: every distinct address as text, in the resolver's
// order, or none with why in problem.
struct Resolution {
    std::vector<std::string> addresses;
    std::string problem;
};

// getaddrinfo for host (family AF_INET or AF_UNSPEC), unbounded; problem is
// gai_strerror's text.
Resolution lookUpName(const std::string& host, int family);

// The lookup the bounded resolvers run. A test puts in one that hangs or
// fails without asking any name server; nullptr puts lookUpName back.
// Returns the lookup it replaces.
using NameLookup = Resolution (*)(const std::string& host, int family);
NameLookup replaceNameLookup(NameLookup lookup);

// Addresses of host (AF_INET or AF_UNSPEC), or none with why in problem when
// it cannot be resolved or the resolver does not answer within limitMs
// ("no answer from the name resolver within 2.5 s"). Throws KeyboardInterrupt
// on an interrupt while it waits.
std::vector<std::string> resolveWithin(const std::string& host, int family, int limitMs, std::string& problem);

// The first IPv4 address of host as text, or "" with why in problem, as
// resolveWithin. A dotted IPv4 address is its own answer, without a lookup.
std::string firstIPv4Within(const std::string& host, int limitMs, std::string& problem);
