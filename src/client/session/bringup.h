// The bring-up of the tunnel, the one a connect and the watcher's reconnect
// share, so that both start the same tunnel and refuse the same
// negotiations.
#pragma once

class trelVPN;

// How a bring-up ended: up on the gateway's path, up on a punched path, or not up.
enum class BroughtUp { Direct, Punched, Not };

// Writes the profile from the device's parameters (validateSelection must
// have fetched them) and starts OpenVPN on the gateway's path when direct;
// otherwise, or when that start fails, ends what it left and negotiates a
// path through NAT where the device's protocol allows one (not over TCP, not
// over udp6: each refusal says so).
BroughtUp bringUpTunnel(trelVPN& session, bool direct);
