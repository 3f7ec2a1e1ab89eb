// The status of the tunnel as the status request shows it: the facts are
// gathered once, then shown for people or as one JSON object. Pure: what
// is shown depends on the facts alone.
#pragma once
#include <ctime>
#include <optional>
#include <string>

#include "client/store/jsonfields.h"
#include "client/store/watchrecord.h"
#include "client/tunnel/tunnelstate.h"

struct StatusFacts {
    bool local = false;              // a session on the company network (no tunnel)
    bool active = false;             // the trelvpn device has an address
    std::string connectToStr;        // the stored device as people read it
    json connectTo;                  // the stored device's record
    json environment;                // the configuration's "env"
    std::optional<TunnelState> state;     // read only for an active tunnel
    std::string daemonProfile;       // the running daemon's profile, or why it is not known
    std::string statusFileReport;    // OpenVPN's status file as shown (statusReport)
    std::optional<std::string> relay;     // the relay a relayed tunnel goes through
    std::optional<WatchState> watcher;
    std::optional<pid_t> connecting;  // the run that is bringing a tunnel up now
    std::time_t now = 0;
};

// The connection's state in one word: "connecting" while a connect runs,
// "repairing" while the watcher repairs, "up" with a tunnel or a session on
// the company network, else "down".
std::string connectionState(const StatusFacts& facts);
// How long the tunnel has been up, for people: "42 s", "5 min 03 s",
// "2 h 05 min", "3 d 04 h".
std::string upTimeText(long long seconds);

// The status for people, one line after another as printed.
std::string statusText(const StatusFacts& facts);
// The status as one JSON object: every key always present, a fact that
// cannot be read null.
json statusJson(const StatusFacts& facts);
// Whether a status finds nothing up and nobody bringing it up: stray
// daemons of the tunnel then end.
inline bool nothingUp(const StatusFacts& facts) {
    return !facts.local && !facts.active && !facts.watcher && !facts.connecting;
}
