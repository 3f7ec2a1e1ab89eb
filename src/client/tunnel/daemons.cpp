/*
 * Picks the client's own OpenVPN daemons out of the running processes and signals them. Listing
 * and signalling share one scan, which tests a process's facts first and its network namespace
 * second. Nothing is kept between calls, so each call scans again and a returned pid may already
 * have ended.
 */
#include "client/tunnel/daemons.h"

#include <sys/stat.h>

#include <csignal>

#include "client/store/paths.h"
#include "utils/processes.h"
#include "utils/user.h"

namespace {

// The name the client gives its daemon and the tunnel device.
const char* TUNNEL_NAME = "trelvpn";

std::vector<FoundProcess> tunnelDaemons() {
    return processesNamed("openvpn", [](const ProcessFacts& facts) {
        return !tunnelDaemonProfile(facts).empty() && inOwnNetworkNamespace(facts.pid);
    });
}

}  // namespace

std::string tunnelDaemonProfile(const ProcessFacts& facts) {
    if (facts.realUid != 0 || facts.effectiveUid != 0) return "";
    // Also a daemon started before an upgrade replaced OpenVPN's file.
    if (!sameProgramFile(facts.executable, OPENVPN_EXECUTABLE)) return "";
    const auto& args = facts.arguments;
    std::string profile;
    bool named = false, configured = false;
    // Starts past the program name and stops one short of the end, so args[i + 1] exists; a last
    // word "--config" without a value is not counted.
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--daemon") named = named || args[i + 1] == TUNNEL_NAME;
        if (args[i] != "--config") continue;
        // The client gives one profile; an empty one before it counts too.
        if (configured) return "";
        configured = true;
        profile = args[i + 1];
    }
    const std::string root = STATE_ROOT;
    if (!named || profile.size() <= root.size() || profile.compare(0, root.size(), root) != 0) return "";
    const std::string inside = profile.substr(root.size());
    // The first slash parts user from file: "ann/gw.ovpn" after the root gives "ann" and
    // "gw.ovpn". A file called just ".ovpn" is refused by the size test.
    const size_t slash = inside.find('/');
    if (slash == std::string::npos) return "";
    const std::string user = inside.substr(0, slash), file = inside.substr(slash + 1);
    const bool ovpn = file.size() > 5 && file.compare(file.size() - 5, 5, ".ovpn") == 0;
    return isPlainFileName(user) && isPlainFileName(file) && ovpn ? profile : "";
}

bool inOwnNetworkNamespace(pid_t pid) {
    struct stat own {}, other {};
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    // An inode number is unique only within its device, so both must match. A process that has
    // ended fails the stat and counts as foreign.
    return ::stat("/proc/self/ns/net", &own) == 0 && ::stat(path.c_str(), &other) == 0 && own.st_dev == other.st_dev &&
           own.st_ino == other.st_ino;
}

std::vector<pid_t> tunnelDaemonPids() {
    std::vector<pid_t> pids;
    for (const auto& daemon : tunnelDaemons()) pids.push_back(daemon.facts.pid);
    return pids;
}

void stopTunnelDaemons() { signalTunnelDaemons(SIGTERM); }

void signalTunnelDaemons(int sig) {
    for (const auto& daemon : tunnelDaemons()) daemon.process.signal(sig);
}

std::vector<pid_t> profileDaemonPids(const std::string& profile) {
    std::vector<pid_t> pids;
    for (const auto& daemon : tunnelDaemons())
        if (!profile.empty() && tunnelDaemonProfile(daemon.facts) == profile) pids.push_back(daemon.facts.pid);
    return pids;
}

// An empty profile selects no daemon, so nothing is signalled.
void signalProfileDaemons(const std::string& profile, int sig) {
    for (const auto& daemon : tunnelDaemons())
        if (!profile.empty() && tunnelDaemonProfile(daemon.facts) == profile) daemon.process.signal(sig);
}

// Reads the facts afresh and, unlike the scan, does not compare network namespaces.
std::string daemonProfilePath(pid_t pid) { return tunnelDaemonProfile(processFacts(HeldProcess(pid))); }
