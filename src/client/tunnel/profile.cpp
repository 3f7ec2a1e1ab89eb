#include "client/tunnel/profile.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <set>
#include <sstream>

#include "client/tunnel/ovpn_template.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/utf8.h"

using json = nlohmann::ordered_json;

namespace {

const char* CERT_BEGIN = "-----BEGIN CERTIFICATE-----";
const char* CERT_END = "-----END CERTIFICATE-----";
const char* KEY_BEGIN = "-----BEGIN OpenVPN Static key V1-----";
const char* KEY_END = "-----END OpenVPN Static key V1-----";

// The transports an OpenVPN 2 client accepts on its "proto" line.
const std::set<std::string> PROTOCOLS = {"udp",  "udp4", "udp6",        "tcp",        "tcp4",
                                         "tcp6", "tcp-client", "tcp4-client", "tcp6-client"};

std::string quoted(const std::string& member) { return "\"" + member + "\""; }

// Lines of a text, each without its line feed and without a carriage return
// before it (a PEM text sent with CRLF line ends is still a PEM text).
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

using CharTest = bool (*)(unsigned char);

bool allOf(const std::string& s, CharTest pred) {
    for (unsigned char c : s)
        if (!pred(c)) return false;
    return true;
}

bool isBase64Char(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/' || c == '='; }
bool isHexChar(unsigned char c) { return std::isxdigit(c); }
bool isDigitChar(unsigned char c) { return std::isdigit(c); }

// OpenVPN reads the lines of an inline block in pieces of this many bytes:
// the rest of a longer line is read, and checked for the closing tag, as a
// line of its own.
constexpr size_t OPENVPN_LINE_PIECE = 255;

// What could end an inline block of the profile early or add a line of its
// own: a line whose first non-blank character is "<" (a closing or opening
// tag), a "<" anywhere in a line that OpenVPN reads in pieces, a NUL, or a
// carriage return that does not end a line.
bool canBreakOutOfBlock(const std::string& text) {
    if (text.find('\0') != std::string::npos) return true;
    for (size_t cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', cr + 1))
        if (cr + 1 == text.size() || text[cr + 1] != '\n') return true;
    for (const std::string& line : linesOf(text)) {
        const size_t first = line.find_first_not_of(" \t\v\f");
        if (first != std::string::npos && line[first] == '<') return true;
        if (line.size() > OPENVPN_LINE_PIECE && line.find('<') != std::string::npos) return true;
    }
    return false;
}

// Blocks between begin and end markers, each holding at least one line of
// body characters. Lines outside the blocks are free text (comments, the
// subject and issuer lines tools print), which the reader of the block skips.
// Returns the number of blocks, or -1 when a block is unfinished or its body
// is not made of body characters.
int countBlocks(const std::string& text, const std::string& begin, const std::string& end,
                CharTest bodyChar) {
    int blocks = 0, bodyLines = 0;
    bool inside = false;
    for (const std::string& line : linesOf(text)) {
        if (!inside) {
            if (line == begin) inside = true, bodyLines = 0;
        } else if (line == end) {
            if (bodyLines == 0) return -1;
            inside = false, ++blocks;
        } else {
            if (line.empty() || !allOf(line, bodyChar)) return -1;
            ++bodyLines;
        }
    }
    return inside ? -1 : blocks;
}

bool plainHostChar(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
}

// A DNS name or an IPv4/IPv6 literal: nothing that could end the "remote"
// line, add an argument to it, or leave the profile directory as a file name.
bool hostNameOrAddress(const std::string& host) {
    if (host.empty() || host.size() > 253 || host == "." || host == "..") return false;
    bool hasAlnum = false;
    for (unsigned char c : host) {
        if (!plainHostChar(c)) return false;
        hasAlnum = hasAlnum || std::isalnum(c);
    }
    return hasAlnum;
}

// A whole number sent as a JSON integer or as a string of decimal digits.
bool wholeNumberIn(const json& value, long long low, long long high) {
    long long n = 0;
    if (value.is_number_unsigned()) {
        auto u = value.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(LLONG_MAX)) return false;
        n = static_cast<long long>(u);
    } else if (value.is_number_integer()) {
        n = value.get<long long>();
    } else if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.empty() || s.size() > 12 || !allOf(s, isDigitChar)) return false;
        n = std::stoll(s);
    } else {
        return false;
    }
    return n >= low && n <= high;
}

std::string textOf(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return numberText(value);
}

std::string tlsCryptBlock(const json& vpnConfig) {
    auto it = vpnConfig.find("tlsCrypt");
    if (it == vpnConfig.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return "";
    return "<tls-crypt>\n" + it->get<std::string>() + "</tls-crypt>";
}

std::string certificateProblem(const json& value) {
    if (!value.is_string() || canBreakOutOfBlock(value.get<std::string>()) ||
        countBlocks(value.get<std::string>(), CERT_BEGIN, CERT_END, isBase64Char) < 1)
        return quoted("CACertificate") + " is not a series of PEM certificates";
    return "";
}

// Absent, null and empty keys are allowed: the profile then has no tls-crypt block.
std::string tlsCryptProblem(const json& vpnConfig) {
    auto it = vpnConfig.find("tlsCrypt");
    if (it == vpnConfig.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
        return "";
    const std::string why = quoted("tlsCrypt") + " is not one OpenVPN static key ending with a line feed";
    if (!it->is_string()) return why;
    const std::string& key = it->get_ref<const std::string&>();
    // The closing tag follows the text directly, so the key must end its own last line.
    if (key.back() != '\n' || canBreakOutOfBlock(key) || countBlocks(key, KEY_BEGIN, KEY_END, isHexChar) != 1)
        return why;
    return "";
}

}  // namespace

std::string numberText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    return value.dump();
}

std::string fillTemplate(const std::string& text,
                         const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '$') {
            out += text[i++];
            continue;
        }
        size_t end = i + 1;
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
        const std::string name = text.substr(i + 1, end - i - 1);
        const std::pair<std::string, std::string>* found = nullptr;
        for (const auto& v : values)
            if (v.first == name) found = &v;
        out += found ? found->second : text.substr(i, end - i);
        i = end;
    }
    return out;
}

bool isUdpProtocol(const std::string& protocol) {
    const std::string lower = lowerText(protocol);
    return lower == "udp" || lower == "udp4" || lower == "udp6";
}

bool isIpv6Protocol(const std::string& protocol) {
    const std::string lower = lowerText(protocol);
    return PROTOCOLS.count(lower) && lower.find('6') != std::string::npos;
}

std::string profileHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    const std::string host = name;
    const auto hostChar = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; };
    if (std::all_of(host.begin(), host.end(), hostChar)) return host;
    LOG_WARNING("The host name %s holds characters a host name cannot have; using \"localhost\" in the profile",
                json(host));
    return "localhost";
}

std::string renderProfile(const json& vpnConfig, const ProfileFacts& facts) {
    const std::string protocol = lowerText(textOf(vpnConfig.at("Protocol")));
    return fillTemplate(OVPN_TEMPLATE,
                        {{"Protocol", protocol},
                         {"Hostname", textOf(vpnConfig.at("Hostname"))},
                         {"Port", textOf(vpnConfig.at("Port"))},
                         {"credsFile", facts.credsFile},
                         {"renegSec", textOf(vpnConfig.at("renegSec"))},
                         {"udpNotify", isUdpProtocol(protocol) ? "explicit-exit-notify 2" : ""},
                         {"statusFile", facts.statusFile},
                         {"logFile", facts.logFile},
                         {"deviceName", facts.deviceName},
                         {"macAddress", facts.macAddress},
                         {"osVersion", facts.osVersion},
                         {"appVersion", facts.appVersion},
                         {"dnsScript", facts.dnsScript},
                         {"CACertificate", textOf(vpnConfig.at("CACertificate"))},
                         {"tlsCrypt", tlsCryptBlock(vpnConfig)}});
}

std::string tunnelConfigProblem(const json& vpnConfig) {
    if (!vpnConfig.is_object()) throw Failure("The tunnel parameters from the gateway are not a JSON object");
    for (const char* member : {"Protocol", "Hostname", "Port", "renegSec", "CACertificate"})
        if (!vpnConfig.contains(member) || vpnConfig[member].is_null())
            throw Failure("The tunnel parameters from the gateway lack the member " + quoted(member));

    const json& protocol = vpnConfig["Protocol"];
    if (!protocol.is_string() || !PROTOCOLS.count(lowerText(protocol.get<std::string>())))
        return quoted("Protocol") + " is neither udp nor tcp";
    const json& host = vpnConfig["Hostname"];
    if (!host.is_string() || !hostNameOrAddress(host.get<std::string>()))
        return quoted("Hostname") + " is not a host name or an IP address";
    if (!wholeNumberIn(vpnConfig["Port"], 1, 65535))
        return quoted("Port") + " is not a whole number from 1 to 65535";
    if (!wholeNumberIn(vpnConfig["renegSec"], 0, INT_MAX))
        return quoted("renegSec") + " is not a whole number of seconds";
    if (std::string why = certificateProblem(vpnConfig["CACertificate"]); !why.empty()) return why;
    return tlsCryptProblem(vpnConfig);
}
