// Files of the client, fixed after the support library has loaded.
#pragma once
#include <string>

extern std::string CONFIG_FILE;   // CONFIG_PATH + "config.json"
extern std::string CREDS_FILE;    // CONFIG_PATH + ".creds"
extern std::string TOKEN_FILE;    // CONFIG_PATH + ".tok"
extern std::string LOCAL_MARKER;  // CONFIG_PATH + ".local"
extern std::string OVPN_STATUS;   // STATE_PATH + "client-status.log"
extern std::string OVPN_LOG;      // STATE_PATH + "client.log"
extern std::string OVPN_CREDS;    // STATE_PATH + "auth": OpenVPN's own copy of the credentials
extern std::string DNS_MARKER;    // STATE_PATH + "dns": the tunnel's DNS settings went to resolvconf
extern std::string RELAY_RECORD;  // STATE_PATH + "relay": the relay the running tunnel goes through
extern std::string RELAY_LOG;     // STATE_PATH + "relay.log": the relay forwarder's log

// The OpenVPN program root starts, by its absolute path: never one the caller's PATH finds.
constexpr const char* OPENVPN_EXECUTABLE = "/usr/sbin/openvpn";

void initClientPaths();
