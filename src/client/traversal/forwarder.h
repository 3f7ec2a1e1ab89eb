// The relay forwarder's own work, in its own process (src/relay_main.cpp):
// it gathers a relayed candidate at the relay, lets the client offer it,
// runs the checks through the relay, then carries OpenVPN's datagrams
// between 127.0.0.1 and the device until the tunnel's daemon ends. The
// messages it exchanges with the client are those of relay/forwarderlink.h.
#pragma once

// control: the client's socket. Returns the process status.
int runRelayForwarder(int control);
