// The running tunnel as its OpenVPN daemon shows it: the path it took, when it
// came up and its traffic figures. Everything here is read, nothing guessed:
// a fact the daemon's files do not give stays absent.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct TunnelPath {
    bool punched = false;             // the profile names a local port: NAT traversal made the path
    std::string remoteAddress;
    unsigned remotePort = 0;
    std::optional<unsigned> localPort;
};

struct TunnelStatistics {
    unsigned long long bytesIn = 0, bytesOut = 0;  // what crossed the network, OpenVPN's TCP/UDP counters
    std::time_t takenAt = 0;
};

struct TunnelState {
    std::optional<int> daemonPid;
    std::string daemonUnknown;               // why daemonPid is absent, "" when it is known
    std::string profile;                     // "" when unknown
    std::optional<TunnelPath> path;
    std::optional<std::time_t> since;        // the last "tunnel up" of the running daemon
    std::vector<std::string> addresses;      // of the tunnel device, with prefix lengths
    std::optional<TunnelStatistics> statistics;  // absent when none were written since the daemon started
    std::optional<TunnelStatistics> written;     // the status file's figures, whichever daemon wrote them
};

// pids: the session's probe of the tunnel's daemons.
TunnelState readTunnelState(const std::vector<pid_t>& pids, const std::string& stateDir, const std::string& logFile,
                            const std::string& statusFile);

// Parsers of the daemon's files, for tests.
// The route a profile names: its first remote (address and port) and its
// local port; nothing without a usable remote.
std::optional<TunnelPath> profileRoute(const std::string& profileText);
// The time stamp of the last line of the log that says the tunnel came up
// (LogEvent::Up), when it is not older than notBefore.
std::optional<std::time_t> lastTunnelUp(const std::vector<std::string>& logLines, std::time_t notBefore);
std::optional<TunnelStatistics> statusStatistics(const std::string& statusText);

// The tunnel's own address: the device's first IPv4 address, else its first
// address, without the prefix length; "" when it has none.
std::string tunnelAddress(const std::vector<std::string>& addresses);

// The status line that says how old the traffic figures are, and whether they
// are the running daemon's.
std::string statisticsNote(const TunnelState& state, std::time_t now);
