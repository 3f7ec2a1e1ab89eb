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

json remoteOf(const std::optional<TunnelPath>& path) {
    if (!path) return json();
    return {{"address", path->remoteAddress},
            {"port", path->remotePort},
            {"localPort", path->localPort ? json(*path->localPort) : json()}};
}

std::string twoDigits(long long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The lines about the running tunnel's path, address and age.
std::string tunnelLines(const TunnelState& state, std::time_t now) {
    const std::string kind = tunnelPathKind(state.path);
    std::string text = "\tPath: ";
    if (!kind.empty())
        text += kind + ", remote " + printable(state.path->remoteAddress) + ":" + std::to_string(state.path->remotePort);
    else
        text += "not known";
    const std::string address = tunnelAddress(state.addresses);
    text += "\n\tTunnel address: " + (address.empty() ? std::string("none") : address) + "\n";
    if (state.since)
        text += "\tUp for " + upTimeText(std::max<long long>(0, now - *state.since)) + ", since " + isoTime(*state.since);
    else
        text += "\tUp since: not known";
    return text + "\n";
}

json statisticsOf(const std::optional<TunnelStatistics>& s, std::time_t now) {
    if (!s) return json();
    return {{"bytesIn", s->bytesIn},
            {"bytesOut", s->bytesOut},
            {"takenAt", isoTime(s->takenAt)},
            {"ageSeconds", std::max<long long>(0, now - s->takenAt)}};
}

}  // namespace

std::string connectionState(const StatusFacts& facts) {
    if (facts.connecting) return "connecting";
    if (facts.watcher && facts.watcher->state == "repairing") return "repairing";
    return facts.local || facts.active ? "up" : "down";
}

std::string upTimeText(long long s) {
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + twoDigits(s % 60) + " s";
    if (s < 86400) return std::to_string(s / 3600) + " h " + twoDigits(s % 3600 / 60) + " min";
    return std::to_string(s / 86400) + " d " + twoDigits(s % 86400 / 3600) + " h";
}

std::string statusText(const StatusFacts& facts) {
    std::string text = "\nVorlan SASE Client STATUS\n";
    if (facts.connecting)
        return text + "\tConnecting: process " + std::to_string(*facts.connecting) + " is bringing the tunnel up\n";
    if (facts.local) return text + "\tLocally connected to the company network\n";
    if (facts.active && facts.state) {
        text += "\tConnected to " + facts.connectToStr + "\n";
        if (facts.relay) text += "\tRelayed through " + *facts.relay + "\n";
        text += "\tUsing config " + facts.daemonProfile + "\n\n";
        text += printable(facts.statusFileReport, true) + "\n";
        text += "\t" + statisticsNote(*facts.state, facts.now) + "\n";
        text += tunnelLines(*facts.state, facts.now);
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
    status["state"] = connectionState(facts);
    status["device"] = json();
    status["environment"] = facts.environment;
    for (const char* key : {"path", "remote", "tunnelAddress", "upSince", "profile", "daemonPid", "since", "tunnel",
                            "statistics"})
        status[key] = json();
    if (!facts.local && facts.active && facts.state) {
        const TunnelState& state = *facts.state;
        const std::string address = tunnelAddress(state.addresses);
        status["device"] = deviceOf(facts.connectTo);
        status["path"] = orNull(tunnelPathKind(state.path));
        status["remote"] = remoteOf(state.path);
        status["tunnelAddress"] = orNull(address);
        status["upSince"] = state.since ? json(isoTime(*state.since)) : json();
        status["profile"] = orNull(state.profile);
        status["daemonPid"] = state.daemonPid ? json(*state.daemonPid) : json();
        status["since"] = state.since ? json(isoTime(*state.since)) : json();
        status["tunnel"] = {{"interface", "trelvpn"}, {"addresses", state.addresses}};
        status["statistics"] = statisticsOf(state.statistics, facts.now);
    }
    status["watch"] = facts.watcher ? json(watchStateJson(*facts.watcher)) : json();
    return status;
}
