/*
 * Names the path of a tunnel from its route alone, and keeps the relay's name in a small record
 * file.
 */
#include "client/relay/relayedtunnel.h"

#include "client/store/paths.h"
#include "utils/printable.h"
#include "utils/safefile.h"
#include "utils/shell.h"

namespace {

constexpr const char* FORWARDER_ADDRESS = "127.0.0.1";
// A host name and a port: more is no record of ours.
constexpr size_t RECORD_LIMIT = 300;

}  // namespace

std::string tunnelPathKind(const std::optional<TunnelPath>& route) {
    if (!route) return "";
    if (!route->punched) return "direct";
    return route->remoteAddress == FORWARDER_ADDRESS ? "relayed" : "punched";
}

std::optional<std::string> tunnelRelay(const std::optional<TunnelPath>& route) {
    // Checked first, so that a record left behind is never shown for another path.
    if (tunnelPathKind(route) != "relayed") return std::nullopt;
    std::string text;
    try {
        text = trim(safeReadFile(RELAY_RECORD));
    } catch (const std::exception&) {
        return "(not known)";
    }
    // An empty or oversized record counts as unknown, just like one that cannot be read.
    if (text.empty() || text.size() > RECORD_LIMIT) return "(not known)";
    return printable(text);
}

void recordRelay(const std::string& relay) { safeWriteFile(RELAY_RECORD, relay + "\n", 0600); }
