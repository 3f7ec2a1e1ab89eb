// The status for people and as one JSON object, for scripts and monitoring.
#include "client/session/statusreport.h"

#include <algorithm>

#include "client/relay/relayedtunnel.h"
#include "utils/clock.h"
#include "utils/printable.h"

namespace {

json orNull(const std::string& text) { return text.empty() ? json() : json(text); }

json deviceOf(const json& connectTo) {
    if (!connectTo.is_object() || connectTo.empty()) return json();
    auto text = [&](const char* key) {
        auto it = connectTo.find(key);
        return it != connectTo.end() && it->is_string() ? orNull(it->get<std::string>()) : json();
    };
    return {{"serial", text("SerialNum")}, {"name", text("VCName")}, {"conType", text("conType")}};
}

// "direct", "punched" or "relayed"; null without a tunnel or a readable route.
json pathOf(const std::optional<TunnelPath>& route) { return orNull(tunnelPathKind(route)); }

json statisticsOf(const std::optional<TunnelStatistics>& s, std::time_t now) {
    if (!s) return json();
    return {{"bytesIn", s->bytesIn},
            {"bytesOut", s->bytesOut},
            {"takenAt", isoTime(s->takenAt)},
            {"ageSeconds", std::max<long long>(0, now - s->takenAt)}};
}

}  // namespace

std::string statusText(const StatusFacts& facts) {
    std::string text = "\nVorlan SASE Client STATUS\n";
    if (facts.local) return text + "\tLocally connected to the company network\n";
    if (facts.active && facts.state) {
        text += "\tConnected to " + facts.connectToStr + "\n";
        if (facts.relay) text += "\tRelayed through " + *facts.relay + "\n";
        text += "\tUsing config " + facts.daemonProfile + "\n\n";
        text += printable(facts.statusFileReport, true) + "\n";
        text += "\t" + statisticsNote(*facts.state, facts.now) + "\n";
        if (facts.watcher) text += "\t" + watchStatusLine(*facts.watcher) + "\n";
        return text;
    }
    if (facts.watcher) {
        // The watcher's daemon between two starts: ending it would undo the repair.
        text += "\tBeing repaired: the tunnel to " + facts.connectToStr + " is not up yet\n";
        return text + "\t" + watchStatusLine(*facts.watcher) + "\n";
    }
    return text + "\tNot connected\n";
}

json statusJson(const StatusFacts& facts) {
    json status;
    status["connected"] = facts.local || facts.active;
    status["mode"] = facts.local ? "company-network" : facts.active ? "tunnel" : "none";
    status["device"] = json();
    status["environment"] = facts.environment;
    for (const char* key : {"path", "profile", "daemonPid", "since", "tunnel", "statistics"}) status[key] = json();
    if (!facts.local && facts.active && facts.state) {
        const TunnelState& state = *facts.state;
        status["device"] = deviceOf(facts.connectTo);
        status["path"] = pathOf(state.path);
        status["profile"] = orNull(state.profile);
        status["daemonPid"] = state.daemonPid ? json(*state.daemonPid) : json();
        status["since"] = state.since ? json(isoTime(*state.since)) : json();
        status["tunnel"] = {{"interface", "trelvpn"}, {"addresses", state.addresses}};
        status["statistics"] = statisticsOf(state.statistics, facts.now);
    }
    status["watch"] = facts.watcher ? json(watchStateJson(*facts.watcher)) : json();
    return status;
}
