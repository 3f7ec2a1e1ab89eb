// The OpenVPN daemons of the client's tunnel: how they are told from other
// processes, found, signalled and stopped.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessFacts;

// The profile a daemon of the client's tunnel runs on, "" when facts are not
// those of such a daemon: a process of root (real and effective uid 0)
// running OPENVPN_EXECUTABLE (also after an upgrade replaced the file; /proc
// shows what a process runs, whatever name it gives itself), named
// "trelvpn" (--daemon trelvpn), whose one --config is a ".ovpn" file right
// inside a user's state directory under STATE_ROOT. Only root can make such
// a process; any user can name a process openvpn and give it these words.
std::string tunnelDaemonProfile(const ProcessFacts& facts);

// Whether the process pid lives in this process's network namespace (the
// same /proc/PID/ns/net): the trelvpn device exists once per namespace, so a
// daemon of another namespace serves another tunnel. False when it cannot be told.
bool inOwnNetworkNamespace(pid_t pid);

// The daemons of the client's tunnel: the processes tunnelDaemonProfile
// accepts that live in the caller's network namespace.
std::vector<pid_t> tunnelDaemonPids();
// Sends SIGTERM to each daemon of the tunnel (as tunnelDaemonPids finds
// them), through the handle it was found by; nothing waits for them to end.
void stopTunnelDaemons();
// Sends sig to each daemon of the tunnel the same way (SIGUSR1: restart the
// connection).
void signalTunnelDaemons(int sig);
// The same for the daemons that run on profile alone: a watcher acts only on
// the daemon of its own tunnel.
std::vector<pid_t> profileDaemonPids(const std::string& profile);
void signalProfileDaemons(const std::string& profile, int sig);
// The profile of the daemon pid (tunnelDaemonProfile), or "" when it has
// ended or is no daemon of the tunnel.
std::string daemonProfilePath(pid_t pid);
