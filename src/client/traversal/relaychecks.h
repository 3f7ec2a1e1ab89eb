// The relay forwarder's checks, in a child process of the forwarder: the ICE
// agent gathers the relayed candidate (the child hands the forwarder the
// socket the allocation was made from), the client offers it, the checks and
// one datagram each way go through the relay. Then the child tells the
// forwarder where the checks reached the device and ends at once, without
// freeing the agent, so that the allocation stays. The forwarder itself
// never loads the ICE module's libraries.
//
// Messages to the forwarder on its socket: {"allocated": true} with the
// allocation's socket attached, then {"address", "port"} of the device.
#pragma once
#include <sys/types.h>

#include "client/relay/forwarderlink.h"

// setup: the client's first message; control: the client's socket;
// forwarder: the forwarder's; forwarderPid: the pid the client is told.
// Returns the child's status (it does not return once the checks succeeded).
int runRelayChecks(const json& setup, int control, int forwarder, pid_t forwarderPid);
