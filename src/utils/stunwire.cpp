#include "utils/stunwire.h"

#include <arpa/inet.h>

bool stunIPv4Address(const uint8_t* value, size_t length, bool xored, uint32_t& address, uint16_t& port) {
    if (length != 8 || value[1] != STUN_FAMILY_IPV4) return false;
    port = stunRead16(value + 2);
    address = stunRead32(value + 4);
    if (xored) {
        port ^= STUN_MAGIC_COOKIE >> 16;
        address ^= STUN_MAGIC_COOKIE;
    }
    return true;
}

std::string ipv4Text(uint32_t hostOrder) {
    in_addr a{htonl(hostOrder)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}
