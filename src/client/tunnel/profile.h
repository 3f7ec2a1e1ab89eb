// The OpenVPN client profile: its text from the template, and the checks that
// keep the gateway's tunnel parameters from becoming directives of their own.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

// What the profile says about this machine and where OpenVPN keeps its files.
struct ProfileFacts {
    std::string credsFile, statusFile, logFile;
    std::string deviceName, macAddress, osVersion, appVersion;
    // OpenVPN's up and down script, which hands pushed DNS settings on (dnsScript()).
    std::string dnsScript;
};

// Replaces every "$name" of the template whose name has a value, once, in a
// single pass: inserted values are never scanned for placeholders again.
std::string fillTemplate(const std::string& text,
                         const std::vector<std::pair<std::string, std::string>>& values);

// The profile for the tunnel parameters (members as the gateway sends them).
// Checks nothing: run tunnelConfigProblem first.
std::string renderProfile(const nlohmann::ordered_json& vpnConfig, const ProfileFacts& facts);

// Throws Failure naming the member when Protocol, Hostname, Port, renegSec or
// CACertificate is missing. Otherwise returns "" when every value is safe to
// write, or one line that names the first unusable member and says why.
std::string tunnelConfigProblem(const nlohmann::ordered_json& vpnConfig);

// True for the UDP transports ("udp", "udp4", "udp6"), in any case: they get
// the exit notification and may be punched through NAT.
bool isUdpProtocol(const std::string& protocol);
// True for the transports bound to IPv6 ("udp6", "tcp6", "tcp6-client"), in any case.
bool isIpv6Protocol(const std::string& protocol);

// The machine's host name for the profile, when it is one: letters, digits,
// '-' and '.'. Anything else could add a directive to the profile, so it
// becomes "localhost" and a WARNING is logged.
std::string profileHostName();

// "Port" or "renegSec" in its text form: a number in decimal, a string as sent.
std::string numberText(const nlohmann::ordered_json& value);
