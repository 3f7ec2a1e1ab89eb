/*
 * Turns the list of items into one verdict per path and into the JSON and text reports, finding
 * items by their key. Problems that concern both paths are collected first: they alone decide the
 * direct verdict and override everything else in the traversal verdict. Only without them do the
 * STUN, NAT and relay items count. The keys must match those the probes set, because an item that
 * is not found is treated as absent, not as an error.
 */
#include "client/check/checkverdicts.h"

namespace {

// The pointer leads into items and holds only while that vector is unchanged; null means no such
// item.
const CheckItem* find(const std::vector<CheckItem>& items, const std::string& key) {
    for (const auto& i : items)
        if (i.key == key) return &i;
    return nullptr;
}

// The problems among the items both paths need.
std::string sharedProblems(const std::vector<CheckItem>& items) {
    std::string list;
    for (const char* key : {"defaultRoute", "gatewayName", "gatewayTcp", "gatewayTls", "openvpn", "tun"}) {
        const CheckItem* i = find(items, key);
        // Unknown counts as a problem here, but a missing item does not: a gateway that could not
        // be read from the configuration leaves just its gatewayName item.
        if (i && i->status != ItemStatus::Ok) list += (list.empty() ? "" : ", ") + i->title;
    }
    return list.empty() ? "" : "problem with " + list;
}

}  // namespace

Verdict directVerdict(const std::vector<CheckItem>& items) {
    const std::string problems = sharedProblems(items);
    if (!problems.empty()) return {"blocked", problems};
    return {"possible", "the gateway is reachable and trusted, and OpenVPN can make the tunnel"};
}

namespace {

Verdict punchingVerdict(const std::vector<CheckItem>& items) {
    const CheckItem* stun = find(items, "stunServer");
    // Must come before the mapping is looked at: when the server is silent, natMapping is a
    // skipped item with status Problem and would read as a symmetric NAT.
    if (!stun || stun->status != ItemStatus::Ok) return {"unlikely", "the STUN server did not answer"};
    const CheckItem* mapping = find(items, "natMapping");
    if (!mapping || mapping->status == ItemStatus::Unknown)
        return {"unknown", "the NAT's mapping behaviour could not be measured"};
    if (mapping->status == ItemStatus::Ok) return {"likely", "the NAT keeps one mapping for every destination"};
    return {"unlikely", "the NAT gives every destination another mapping (symmetric NAT)"};
}

}  // namespace

Verdict traversalVerdict(const std::vector<CheckItem>& items) {
    const std::string problems = sharedProblems(items);
    if (!problems.empty()) return {"unlikely", problems};
    const Verdict punching = punchingVerdict(items);
    const CheckItem* relay = find(items, "relay");
    // The relay can only improve an "unlikely" or "unknown"; where punching is likely, its own
    // reason is kept.
    if (punching.word == "likely" || !relay || relay->status != ItemStatus::Ok) return punching;
    // A relay carries the tunnel where punching cannot.
    using json = nlohmann::ordered_json;
    const json host = relay->facts.value("host", json()), port = relay->facts.value("port", json());
    const std::string name = host.is_string() && port.is_number() ? host.get<std::string>() + ":" + port.dump() : "";
    return {"likely", "through the relay " + name + " (punching: " + punching.reason + ")"};
}

bool connectPossible(const Verdict& direct) { return direct.word == "possible"; }

nlohmann::ordered_json jsonReport(const std::vector<CheckItem>& items, const Verdict& direct,
                                  const Verdict& traversal) {
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    for (const auto& i : items) {
        nlohmann::ordered_json entry = {{"status", statusWord(i.status)}, {"detail", i.detail}};
        // Facts are written after status and detail, so a fact with either of those names would
        // replace it.
        for (const auto& [key, value] : i.facts.items()) entry[key] = value;
        report[i.key] = entry;
    }
    report["directTunnel"] = {{"verdict", direct.word}, {"reason", direct.reason}};
    report["natTraversal"] = {{"verdict", traversal.word}, {"reason", traversal.reason}};
    report["connectPossible"] = connectPossible(direct);
    return report;
}

std::string textReport(const std::vector<CheckItem>& items, const Verdict& direct, const Verdict& traversal) {
    std::string text = "\nVorlan SASE Client NETWORK CHECK\n";
    for (const auto& i : items) {
        std::string word = statusWord(i.status);
        // Pads to a fixed column: "ok" gets seven spaces, "problem" and "unknown" two.
        word.resize(9, ' ');
        text += "\t" + word + i.title + ": " + i.detail + "\n";
    }
    text += "\n\tdirect tunnel: " + direct.word + " (" + direct.reason + ")\n";
    text += "\tNAT traversal: " + traversal.word + " (" + traversal.reason + ")\n";
    return text;
}
