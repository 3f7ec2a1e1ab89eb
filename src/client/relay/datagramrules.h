// Which datagrams the relay forwarder carries to the device: only those that
// OpenVPN sends from its own local port on the loopback address. Anything
// else that reaches the forwarder's socket (another local program, another
// port, IPv6) is dropped, so the relay carries nothing but the tunnel.
#pragma once
#include <sys/socket.h>

// from is the sender as recvfrom gave it (length bytes); openvpnPort the
// local port the profile binds OpenVPN to (host order, 0 refuses everything).
bool fromOpenVpn(const sockaddr* from, socklen_t length, unsigned openvpnPort);
