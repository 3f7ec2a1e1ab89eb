/*
 * Matches a datagram's sender against IPv4 loopback and one port; the length and family checks
 * come first, because the cast reads a whole sockaddr_in.
 */
#include "client/relay/datagramrules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

bool fromOpenVpn(const sockaddr* from, socklen_t length, unsigned openvpnPort) {
    if (!from || openvpnPort == 0 || openvpnPort > 65535 || length < sizeof(sockaddr_in)) return false;
    if (from->sa_family != AF_INET) return false;
    const auto* in = reinterpret_cast<const sockaddr_in*>(from);
    return in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(in->sin_port) == openvpnPort;
}
