// Whether the running tunnel goes through the relay, and through which: the
// path its profile names, and the record a relayed connect leaves of its relay.
#pragma once
#include <optional>
#include <string>

#include "client/tunnel/tunnelstate.h"

// The path a profile's route takes: "direct" (OpenVPN binds no port of its
// own), "relayed" (it sends to the relay forwarder on the loopback address),
// "punched" (to the device through NAT); "" without a route.
std::string tunnelPathKind(const std::optional<TunnelPath>& route);

// The relay the running tunnel goes through ("host:port"), when its route is
// relayed; "(not known)" when the record is missing or unreadable.
std::optional<std::string> tunnelRelay(const std::optional<TunnelPath>& route);

// Kept beside the profile by a relayed connect; the tunnel's stop removes it.
void recordRelay(const std::string& relay);
