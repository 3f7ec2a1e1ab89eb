// What the client reads back from the OpenVPN daemon: its log, its status
// file and its processes.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// OpenVPN's log as one start of the daemon sees it. The log is appended to
// across runs, so only what was written after construction belongs to this
// start; an earlier process's markers must not be read as its outcome.
class TunnelLog {
public:
    explicit TunnelLog(std::string path);
    // The last n lines of what was written since construction ("" when nothing).
    std::string lastLines(int n) const;
    // What was written since construction, its first 64 KiB at most: a
    // start's lines up to the tunnel's completion.
    std::string sinceStart() const;

private:
    std::string written(bool head) const;
    std::string path_;
    off_t start_;
};

// The last n lines of text, as tail -n gives them.
std::string lastLinesOf(const std::string& text, int n);

enum class LogVerdict { None, AuthFailed, Stopped, Completed };
// The outcome that the log lines show, the authentication failure first.
LogVerdict logVerdict(const std::string& lines);

// The status file as the status request shows it: the first "OpenVPN" of
// every line renamed, white space trimmed, every further line indented by a tab.
std::string statusReport(const std::string& statusFile);

struct ProcessFacts;

// The profile a daemon of the client's tunnel runs on, "" when facts are not
// those of such a daemon: a process of root (real and effective uid 0)
// running OPENVPN_EXECUTABLE (also after an upgrade replaced the file; /proc
// shows what a process runs, whatever name it gives itself), named
// "trelvpn" (--daemon trelvpn), whose one --config is a ".ovpn" file right
// inside a user's state directory under STATE_ROOT. Only root can make such
// a process; any user can name a process openvpn and give it these words.
std::string tunnelDaemonProfile(const ProcessFacts& facts);

// The daemons of the client's tunnel, wherever the client runs.
std::vector<pid_t> tunnelDaemonPids();
// Sends SIGTERM to each daemon of the tunnel, through the handle it was found
// by; nothing waits for them to end.
void stopTunnelDaemons();
// Sends sig to each daemon of the tunnel the same way (SIGUSR1: restart the
// connection).
void signalTunnelDaemons(int sig);
// The profile of the daemon pid (tunnelDaemonProfile), or "" when it has
// ended or is no daemon of the tunnel.
std::string daemonProfilePath(pid_t pid);
