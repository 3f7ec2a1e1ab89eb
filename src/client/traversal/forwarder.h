// The relay forwarder's own work, in its own process (src/relay_main.cpp):
// it opens its sockets and gives up root; a child process gathers a relayed
// candidate at the relay, lets the client offer it and runs the checks
// through the relay, then hands over the socket the allocation was made
// from. The forwarder keeps that allocation itself (relay/relaychannel.h)
// and carries OpenVPN's datagrams between 127.0.0.1 and the device until the
// tunnel's daemon ends, without the ICE libraries in its memory. The
// messages it exchanges with the client are those of relay/forwarderlink.h.
#pragma once

// control: the client's socket. Returns the process status.
int runRelayForwarder(int control);
