// The network check request: what a connect would need, probed without
// connecting anything or changing any saved setting, and a verdict per path.
// Its status is 0 when a direct tunnel is possible, else 1.
#include "client/check/checkprobes.h"
#include "client/check/checkverdicts.h"
#include "client/requests/requests.h"
#include "client/session/trelvpn.h"
#include "utils/console.h"
#include "utils/lockfile.h"
#include "utils/log.h"
#include "utils/settings.h"

int checkRequest(trelVPN& s) {
    const StunEndpoint stun = s.config.stun(), turn = s.config.turn();
    const std::vector<CheckItem> items =
        probeAll(s.config.values(), s.network.activeNetworkMAC, s.network.activeNetworkIP,
                 {stun.host.value_or(""), stun.port.value_or(0)},
                 {turn.host.value_or(""), turn.port.value_or(0), relayCredentials()});
    const Verdict direct = directVerdict(items), traversal = traversalVerdict(items);
    const json report = jsonReport(items, direct, traversal);
    LOG_DEBUG("Network check => %s", report);
    if (s.args.json) print(dumpJSON(report));
    else printRaw(textReport(items, direct, traversal));
    return connectPossible(direct) ? 0 : 1;
}
