// The network check: what a connect would need, probed without connecting
// anything or changing any saved setting, and a verdict per path.
#include <future>

#include "client/netcheck.h"
#include "client/trelvpn.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/lockfile.h"

namespace {

struct Verdict {
    std::string word, reason;
};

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
        if (i && i->status != ItemStatus::Ok) list += (list.empty() ? "" : ", ") + i->title;
    }
    return list.empty() ? "" : "problem with " + list;
}

Verdict directVerdict(const std::vector<CheckItem>& items) {
    const std::string problems = sharedProblems(items);
    if (!problems.empty()) return {"blocked", problems};
    return {"possible", "the gateway is reachable and trusted, and OpenVPN can make the tunnel"};
}

Verdict traversalVerdict(const std::vector<CheckItem>& items) {
    const std::string problems = sharedProblems(items);
    if (!problems.empty()) return {"unlikely", problems};
    const CheckItem* stun = find(items, "stunServer");
    if (!stun || stun->status != ItemStatus::Ok) return {"unlikely", "the STUN server did not answer"};
    const CheckItem* mapping = find(items, "natMapping");
    if (!mapping || mapping->status == ItemStatus::Unknown)
        return {"unknown", "the NAT's mapping behaviour could not be measured"};
    if (mapping->status == ItemStatus::Ok) return {"likely", "the NAT keeps one mapping for every destination"};
    return {"unlikely", "the NAT gives every destination another mapping (symmetric NAT)"};
}

// The STUN server of the current environment, as the configuration names it.
std::pair<std::string, long long> stunServerOf(const json& cfg) {
    const json endpoint = cfg.value(cfg.value("env", ""), json::object());
    const json stun = endpoint.is_object() ? endpoint.value("stun", json()) : json();
    const json host = stun.is_object() ? stun.value("host", json()) : json();
    const json port = stun.is_object() ? stun.value("port", json()) : json();
    return {host.is_string() ? host.get<std::string>() : "",
            port.is_number_integer() ? port.get<long long>() : 0};
}

std::vector<CheckItem> gatewayItems(const json& cfg) {
    try {
        return probeGateway(gatewayEndpoint(cfg));
    } catch (const Failure& e) {
        CheckItem i;
        i.key = "gatewayName";
        i.title = "gateway name";
        i.detail = e.what();
        return {i};
    }
}

json jsonReport(const std::vector<CheckItem>& items, const Verdict& direct, const Verdict& traversal) {
    json report = json::object();
    for (const auto& i : items) {
        json entry = {{"status", statusWord(i.status)}, {"detail", i.detail}};
        for (const auto& [key, value] : i.facts.items()) entry[key] = value;
        report[i.key] = entry;
    }
    report["directTunnel"] = {{"verdict", direct.word}, {"reason", direct.reason}};
    report["natTraversal"] = {{"verdict", traversal.word}, {"reason", traversal.reason}};
    report["connectPossible"] = direct.word == "possible";
    return report;
}

void printReport(const std::vector<CheckItem>& items, const Verdict& direct, const Verdict& traversal) {
    print("\nVorlan SASE Client NETWORK CHECK");
    for (const auto& i : items) {
        std::string word = statusWord(i.status);
        word.resize(9, ' ');
        print("\t" + word + i.title + ": " + i.detail);
    }
    print("\n\tdirect tunnel: " + direct.word + " (" + direct.reason + ")");
    print("\tNAT traversal: " + traversal.word + " (" + traversal.reason + ")");
}

}  // namespace

void trelVPN::runCheck() {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}});
    std::vector<CheckItem> items = {probeDefaultRoute(activeNetworkMAC, activeNetworkIP)};
    // The gateway and the STUN server are waited for at the same time.
    auto gateway = std::async(std::launch::async, gatewayItems, trelCfg);
    const auto [stunHost, stunPort] = stunServerOf(trelCfg);
    std::vector<CheckItem> stun = probeStun(stunHost, stunPort);
    for (auto& i : gateway.get()) items.push_back(std::move(i));
    for (auto& i : stun) items.push_back(std::move(i));
    items.push_back(probeOpenVPN());
    items.push_back(probeTun());
    items.push_back(probeDns());

    const Verdict direct = directVerdict(items), traversal = traversalVerdict(items);
    const json report = jsonReport(items, direct, traversal);
    LOG_DEBUG("Network check => %s", report);
    if (args.json) print(dumpJSON(report));
    else printReport(items, direct, traversal);
    requestResult = direct.word == "possible" ? 0 : 1;
}
