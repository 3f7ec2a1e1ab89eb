// What both processes of the relay forwarder share (traversal/forwarder.*,
// traversal/relaychecks.*): the line of its log, an error told to the
// client, and the link's fields read strictly.
#pragma once
#include <string>

#include "client/relay/forwarderlink.h"

// One line of the forwarder's log (standard error is its log file): never a
// credential.
void forwarderNote(const std::string& text);
// Logs why and tells the client (when control is not -1); returns the
// process status, 1.
int forwarderFailure(int control, const std::string& why);
// A string member, "" when absent or not a string.
std::string linkText(const json& j, const char* key);
// A port member, 0 when absent or not in 1..65535.
unsigned linkPort(const json& j, const char* key);
