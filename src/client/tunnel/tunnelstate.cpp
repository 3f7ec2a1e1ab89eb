/*
 * Gathers a snapshot of the running tunnel from the daemon's process entry, its profile, its log,
 * its status file and the device's addresses. readTunnelState drives the work: small parsers turn
 * text into optional values, and a value that cannot be read stays absent instead of failing the
 * snapshot. The daemon's start time is the dividing line, since the log and status file may still
 * hold an earlier daemon's entries. The watcher also calls profileRoute and statusStatistics on
 * their own, so these work on plain text and keep no state.
 */
#include "client/tunnel/tunnelstate.h"

#include "client/tunnel/daemons.h"
#include "client/tunnel/tunnellog.h"
#include "utils/clock.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <sstream>

namespace {

const char* const TUNNEL_DEVICE = "trelvpn";
// The log is appended to across runs; the running daemon's lines are at its end.
const off_t LOG_TAIL = 256 * 1024;
// OpenVPN's timestamps have whole seconds; the process start has ticks.
const std::time_t CLOCK_SLACK = 1;

// A file that cannot be opened reads as "", the same as an empty one; the parsers turn both into
// absent values.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "YYYY-MM-DD HH:MM:SS" in local time at the start of text.
std::optional<std::time_t> localTime(const std::string& text) {
    std::tm tm{};
    // strptime stops after the seconds, so the rest of a log line may follow the stamp.
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end) return std::nullopt;
    // -1 lets mktime work out daylight saving for that date; the 0 left by the initialiser would
    // declare standard time and shift summer stamps.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

// Digits only, so signs and spaces fail. Nineteen digits always fit an unsigned 64-bit number,
// which keeps std::stoull from throwing on the byte counters.
bool numeric(const std::string& s) {
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
}

// Five digits at most keeps std::stoul in range; "99999" gets that far and fails the range check,
// and "0" is refused too.
std::optional<unsigned> portNumber(const std::string& s) {
    if (!numeric(s) || s.size() > 5) return std::nullopt;
    const unsigned long port = std::stoul(s);
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<unsigned>(port);
}

// When the process started, from its start ticks after boot.
std::optional<std::time_t> processStart(int pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one that ends it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 22 of the line is the 20th after the name.
    for (int i = 0; i < 20 && fields >> field; ++i) {}
    if (!numeric(field)) return std::nullopt;
    // btime is the boot time in epoch seconds. With btime 1700000000, 500000 start ticks and 100
    // ticks a second, the start is 1700005000; the division drops part seconds, one reason for
    // comparing with CLOCK_SLACK.
    std::istringstream boot(readAll("/proc/stat"));
    for (std::string line; std::getline(boot, line);)
        if (line.rfind("btime ", 0) == 0 && numeric(line.substr(6)))
            return static_cast<std::time_t>(std::stoll(line.substr(6)) + std::stoll(field) / sysconf(_SC_CLK_TCK));
    return std::nullopt;
}

// The profile the daemon runs on, when it is one of the user's.
std::string daemonProfile(int pid, const std::string& stateDir) {
    const std::string profile = daemonProfilePath(pid);
    // stateDir must end in a slash: with "/s/a/", "/s/a/x.ovpn" is accepted and "/s/a/b/x.ovpn" is
    // not, while "/s/a" would accept neither, because the search would meet the separator itself.
    const bool ours = profile.rfind(stateDir, 0) == 0 && profile.find('/', stateDir.size()) == std::string::npos;
    return ours ? profile : "";
}

// Why the probe found no one daemon, "" when it did.
std::string whyNoDaemon(const std::vector<pid_t>& pids) {
    if (pids.empty()) return "no OpenVPN process of the tunnel was found";
    if (pids.size() == 1) return "";
    std::string list;
    for (pid_t pid : pids) list += (list.empty() ? "" : ", ") + std::to_string(pid);
    return std::to_string(pids.size()) + " OpenVPN processes of the tunnel run: " + list;
}

std::vector<std::string> deviceAddresses() {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface can be listed without an address, so the null test has to come before the
        // family is read.
        if (!a->ifa_addr || std::string(a->ifa_name) != TUNNEL_DEVICE) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = {};
        int prefix = 0;
        if (family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            if (a->ifa_netmask)
                prefix = std::popcount(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        } else {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
            if (a->ifa_netmask)
                for (uint8_t byte : reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr)
                    prefix += std::popcount(byte);
        }
        found.push_back(std::string(text) + "/" + std::to_string(prefix));
    }
    // The texts in found are copies, so the list can be released here.
    freeifaddrs(list);
    return found;
}

}  // namespace

// The first remote decides: if its port is missing or invalid the result is nothing, even when a
// later remote is usable. For lport the last line counts, and one without a valid port clears
// punched again. The watcher restarts the daemon in place only when punched is false.
std::optional<TunnelPath> profileRoute(const std::string& profileText) {
    std::istringstream lines(profileText);
    TunnelPath path;
    bool remote = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string directive, first, second;
        words >> directive >> first >> second;
        if (directive == "remote" && !remote) {
            const auto port = portNumber(second);
            if (!port) return std::nullopt;
            path.remoteAddress = first;
            path.remotePort = *port;
            remote = true;
        } else if (directive == "lport") {
            path.localPort = portNumber(first);
            path.punched = path.localPort.has_value();
        }
    }
    if (!remote) return std::nullopt;
    return path;
}

std::optional<std::time_t> lastTunnelUp(const std::vector<std::string>& logLines, std::time_t notBefore) {
    std::optional<std::time_t> last;
    for (const auto& line : logLines) {
        if (classifyLogLine(line) != LogEvent::Up) continue;
        const auto t = localTime(line);
        // Later matches replace earlier ones, so a reconnect moves the time forward. With
        // notBefore 1000, a stamp of 999 still counts and 998 does not.
        if (t && *t + CLOCK_SLACK >= notBefore) last = t;
    }
    return last;
}

std::optional<TunnelStatistics> statusStatistics(const std::string& statusText) {
    TunnelStatistics s;
    bool updated = false, in = false, out = false;
    std::istringstream lines(statusText);
    for (std::string line; std::getline(lines, line);) {
        // A trailing carriage return would make numeric refuse the value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const std::string name = line.substr(0, comma), value = line.substr(comma + 1);
        if (name == "Updated") {
            const auto t = localTime(value);
            if (t) s.takenAt = *t, updated = true;
        } else if (name == "TCP/UDP read bytes" && numeric(value)) {
            s.bytesIn = std::stoull(value), in = true;
        } else if (name == "TCP/UDP write bytes" && numeric(value)) {
            s.bytesOut = std::stoull(value), out = true;
        }
    }
    // All three values are required, so a partly written file gives nothing rather than a zero
    // that looks like a real count.
    if (!updated || !in || !out) return std::nullopt;
    return s;
}

TunnelState readTunnelState(const std::vector<pid_t>& pids, const std::string& stateDir, const std::string& logFile,
                            const std::string& statusFile) {
    TunnelState state;
    // Addresses and written figures are read before the daemon is looked at, so they are filled in
    // even when the function returns early.
    state.addresses = deviceAddresses();
    state.written = statusStatistics(readAll(statusFile));
    state.daemonUnknown = whyNoDaemon(pids);
    if (!state.daemonUnknown.empty()) return state;
    const pid_t pid = pids.front();
    // The process can end between the probe and this read. daemonPid is set only once the start
    // time is known, because the time of the last "up" and the statistics are both judged against
    // it.
    const auto started = processStart(pid);
    if (!started) {
        state.daemonUnknown = "the OpenVPN process " + std::to_string(pid) + " has ended";
        return state;
    }
    state.daemonPid = pid;
    state.profile = daemonProfile(pid, stateDir);
    if (!state.profile.empty()) state.path = profileRoute(readAll(state.profile));
    // An "up" line that lies before the last LOG_TAIL bytes is not seen, and since then stays
    // absent.
    state.since = lastTunnelUp(LogFollower::fromStart(logFile, LOG_TAIL).newLines(), *started);
    // A status file older than the daemon belongs to an earlier tunnel.
    if (state.written && state.written->takenAt + CLOCK_SLACK >= *started) state.statistics = state.written;
    return state;
}

std::string tunnelAddress(const std::vector<std::string>& addresses) {
    // Without a slash find gives npos, and substr then keeps the whole text.
    auto withoutPrefix = [](const std::string& a) { return a.substr(0, a.find('/')); };
    for (const auto& a : addresses)
        if (a.find('.') != std::string::npos) return withoutPrefix(a);
    return addresses.empty() ? "" : withoutPrefix(addresses.front());
}

std::string statisticsNote(const TunnelState& state, std::time_t now) {
    // Without one known daemon, figures cannot be told from an earlier tunnel's.
    const auto& figures = state.daemonPid ? state.statistics : state.written;
    if (!figures) return "No statistics written by the running tunnel yet";
    // A clock set back after the figures were written would give a negative age; it is shown as 0.
    const long long age = std::max<long long>(0, now - figures->takenAt);
    const std::string taken = "Statistics taken " + isoTime(figures->takenAt) + " (" + std::to_string(age) + " s ago)";
    return state.daemonPid ? taken : taken + "; which tunnel wrote them is not known";
}
