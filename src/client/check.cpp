// The network check: what a connect would need, probed without connecting
// anything or changing any saved setting, and a verdict per path.
#include "client/checkprobes.h"
#include "client/checkverdicts.h"
#include "client/trelvpn.h"
#include "utils/console.h"
#include "utils/log.h"
#include "utils/lockfile.h"

namespace {

// The STUN server of the current environment, as the configuration names it.
std::pair<std::string, long long> stunServerOf(const json& cfg) {
    const json endpoint = cfg.value(cfg.value("env", ""), json::object());
    const json stun = endpoint.is_object() ? endpoint.value("stun", json()) : json();
    const json host = stun.is_object() ? stun.value("host", json()) : json();
    const json port = stun.is_object() ? stun.value("port", json()) : json();
    return {host.is_string() ? host.get<std::string>() : "",
            port.is_number_integer() ? port.get<long long>() : 0};
}

}  // namespace

void trelVPN::runCheck() {
    LOG_DEBUG("Method invoked => %s", json{{"self", selfText()}});
    const std::vector<CheckItem> items = probeAll(trelCfg, activeNetworkMAC, activeNetworkIP, stunServerOf(trelCfg));
    const Verdict direct = directVerdict(items), traversal = traversalVerdict(items);
    const json report = jsonReport(items, direct, traversal);
    LOG_DEBUG("Network check => %s", report);
    if (args.json) print(dumpJSON(report));
    else printRaw(textReport(items, direct, traversal));
    requestResult = connectPossible(direct) ? 0 : 1;
}
