// Points the tunnel profile at the path that the ICE checks opened: OpenVPN
// binds the agent's local port, so its packets reuse the NAT mapping, and
// sends to the device's address and port that the checks reached.
#pragma once
#include <string>

// The profile text with every line whose first word is "lport" replaced, and
// the first word "nobind" turned, into "lport <localPort>", and every line that
// begins with "remote " replaced by "remote <host> <port>". Other lines stay
// as they are. Throws Failure unless host is an IP literal and both ports are
// in range, so no bad line is ever written.
std::string punchProfileText(const std::string& text, int localPort, const std::string& remoteHost,
                             int remotePort);

// Rewrites the profile file in place; its mode and owner stay.
void punchProfile(const std::string& path, int localPort, const std::string& remoteHost, int remotePort);
