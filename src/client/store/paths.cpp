#include "client/store/paths.h"

#include "utils/user.h"

std::string CONFIG_FILE, CREDS_FILE, TOKEN_FILE, LOCAL_MARKER;
std::string OVPN_STATUS, OVPN_LOG, OVPN_CREDS, DNS_MARKER, RELAY_RECORD, RELAY_LOG;

void initClientPaths() {
    CONFIG_FILE = CONFIG_PATH + "config.json";
    CREDS_FILE = CONFIG_PATH + ".creds";
    TOKEN_FILE = CONFIG_PATH + ".tok";
    LOCAL_MARKER = CONFIG_PATH + ".local";
    // OpenVPN opens these as root and follows links, so they live where the
    // invoking user cannot plant any.
    OVPN_STATUS = STATE_PATH + "client-status.log";
    OVPN_LOG = STATE_PATH + "client.log";
    OVPN_CREDS = STATE_PATH + "auth";
    DNS_MARKER = STATE_PATH + "dns";
    RELAY_RECORD = STATE_PATH + "relay";
    RELAY_LOG = STATE_PATH + "relay.log";
}
