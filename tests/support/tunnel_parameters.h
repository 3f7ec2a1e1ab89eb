// The tunnel parameters of a usable device as the gateway sends them, and the
// facts of the machine a profile is written for.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "client/tunnel/profile.h"

namespace testsupport {

inline const std::string CERT =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQk9ZT0RFTU9DQVRFU1QwCgYIKoZIzj0EAwIwEjEQMA4G\n"
    "A1UEAwwHdGVzdCBjYTAeFw0yNDAxMDEwMDAwMDBa\n"
    "-----END CERTIFICATE-----\n";
inline const std::string KEY =
    "-----BEGIN OpenVPN Static key V1-----\n"
    "6acef03f62675b4b1bbd03e53b187727\n"
    "423cea742242106cb2916a8a4c829756\n"
    "-----END OpenVPN Static key V1-----\n";

// A UDP device on port 1194 with a CA certificate and a tls-crypt key.
inline nlohmann::ordered_json goodTunnelParameters() {
    return nlohmann::ordered_json{{"enabled", true},  {"Protocol", "UDP"},   {"Hostname", "vpn.lab.example"},
                                  {"Port", 1194},     {"renegSec", 3600},    {"CACertificate", CERT},
                                  {"tlsCrypt", KEY}};
}

inline ProfileFacts profileFacts() {
    ProfileFacts f;
    f.credsFile = "/var/lib/vorlan-sase/alice/auth";
    f.statusFile = "/var/lib/vorlan-sase/alice/client-status.log";
    f.logFile = "/var/lib/vorlan-sase/alice/client.log";
    f.deviceName = "laptop";
    f.macAddress = "52:54:00:12:34:56";
    f.osVersion = "Debian_GNU/Linux_12_(bookworm)";
    f.appVersion = "0.1.0";
    f.dnsScript = "/usr/lib/vorlan-sase/update-dns";
    return f;
}

}  // namespace testsupport
