// The status as one JSON object, for scripts and monitoring. Its keys are
// always present; a fact that cannot be read is null.
#include "client/paths.h"
#include "client/trelvpn.h"
#include "client/tunnelstate.h"
#include "client/watcher.h"
#include "utils/console.h"
#include "utils/lockfile.h"
#include "utils/log.h"
#include "utils/safefile.h"
#include "utils/user.h"

namespace {

// A default-constructed json is null, which is how an unknown text appears in the output.
json orNull(const std::string& text) { return text.empty() ? json() : json(text); }

// A missing, empty or non-string field becomes null by itself: {"SerialNum": "A1", "VCName": ""}
// gives serial "A1" with name and conType null. Only a value that is no object, or an empty one,
// makes the whole device null.
json deviceOf(const json& connectTo) {
    if (!connectTo.is_object() || connectTo.empty()) return json();
    auto text = [&](const char* key) {
        // find is used because operator[] on a const json must not be given an absent key.
        auto it = connectTo.find(key);
        return it != connectTo.end() && it->is_string() ? orNull(it->get<std::string>()) : json();
    };
    return {{"serial", text("SerialNum")}, {"name", text("VCName")}, {"conType", text("conType")}};
}

// An unknown path is null as a whole; a known path without a local port keeps its object, with
// localPort null.
json pathOf(const std::optional<TunnelPath>& path) {
    if (!path) return json();
    return {{"kind", path->punched ? "punched" : "direct"},
            {"remoteAddress", path->remoteAddress},
            {"remotePort", path->remotePort},
            {"localPort", path->localPort ? json(*path->localPort) : json()}};
}

// The age is held at 0 or above: statistics taken at 100 and read at 97, after the clock was set
// back, give 0 and not -3.
json statisticsOf(const std::optional<TunnelStatistics>& s, std::time_t now) {
    if (!s) return json();
    return {{"bytesIn", s->bytesIn},
            {"bytesOut", s->bytesOut},
            {"takenAt", isoTime(s->takenAt)},
            {"ageSeconds", std::max<long long>(0, now - s->takenAt)}};
}

}  // namespace

void trelVPN::printStatusJson() {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}});
    json status;
    // Read once, so that the mode, the details and the closing disconnect agree on it. The local
    // session takes precedence over a tunnel.
    const bool local = pathExists(LOCAL_MARKER);
    status["connected"] = local || tunnel.active();
    status["mode"] = local ? "company-network" : tunnel.active() ? "tunnel" : "none";
    status["device"] = json();
    status["environment"] = trelCfg["env"];
    // Sets the detail keys to null first; the block below overwrites them only for a tunnel, so
    // readers find the same keys in either case.
    for (const char* key : {"path", "profile", "daemonPid", "since", "tunnel", "statistics"}) status[key] = json();
    if (!local && tunnel.active()) {
        const TunnelState state = tunnel.state();
        const std::time_t now = std::time(nullptr);
        status["device"] = deviceOf(trelCfg["connectTo"]);
        status["path"] = pathOf(state.path);
        status["profile"] = orNull(state.profile);
        status["daemonPid"] = state.daemonPid ? json(*state.daemonPid) : json();
        status["since"] = state.since ? json(isoTime(*state.since)) : json();
        status["tunnel"] = {{"interface", "trelvpn"}, {"addresses", state.addresses}};
        status["statistics"] = statisticsOf(state.statistics, now);
    }
    // One lookup serves both the output and the decision at the end, where a watcher holds back
    // the disconnect.
    const auto watcher = runningWatcher();
    status["watch"] = watcher ? json(watchStateJson(*watcher)) : json();
    print(dumpJSON(status));
    // As the plain status does: stray daemons of a tunnel that is not up end,
    // unless a watcher is bringing them up.
    if (!local && !tunnel.active() && !watcher) openvpn("disconnect");
}
