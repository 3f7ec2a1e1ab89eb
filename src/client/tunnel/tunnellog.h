// What the client reads back from the OpenVPN daemon: its log (what one line
// says, and the lines as they are written) and its status file.
#pragma once
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// What one line of OpenVPN's log says. A line has exactly one event: the
// first rule below that matches it names it, so that a line holding the
// markers of several (a pushed message may hold any text) is read one way by
// every reader.
//
//   AuthFailed      it holds "AUTH_FAILED": the device refused the login.
//   Restart         it holds a signal ("SIGTERM", "SIGUSR") and a restart
//                   marker (those of ConnectionLost): the daemon gives up its
//                   connection and makes another, as in
//                   "SIGUSR1[soft,ping-restart] received, process restarting".
//   Exit            it holds a signal without a restart marker: the daemon
//                   ends, as in "SIGTERM[soft,exit-with-notification]
//                   received, process exiting".
//   Up              it holds "Initialization Sequence Completed": the tunnel
//                   came up.
//   ConnectionLost  it holds a restart marker without a signal: "ping-restart",
//                   "Inactivity timeout", "Connection reset",
//                   "connection-reset", "TLS Error", "tls-error" or "process
//                   restarting" (a restart on SIGHUP). OpenVPN writes these
//                   when it loses a connection, before its restart signal;
//                   but a stray datagram at its port writes "TLS Error:
//                   tls-crypt unwrapping failed ..." too, and nothing restarts.
//   None            anything else.
enum class LogEvent { None, AuthFailed, Restart, Exit, Up, ConnectionLost };
LogEvent classifyLogLine(const std::string& line);

// What a start of the daemon reads in its lines. The start ends at the first
// verdict that is not None. The verdicts are in the order of their weight:
// among several lines the weightiest decides, so that an authentication
// failure is told as such even when the exit it causes follows it.
enum class LogVerdict { None, Completed, Stopped, AuthFailed };
// AuthFailed is AuthFailed; Restart and Exit are Stopped (the attempt has
// ended, whatever the daemon does next); Up is Completed; ConnectionLost and
// None are None: a connection lost without a signal may still come up, and
// a stray datagram must not end a start.
LogVerdict logVerdict(LogEvent event);
// The weightiest verdict of the lines, None for none.
LogVerdict logVerdict(const std::vector<std::string>& lines);

// What the watcher reads in a line: the daemon gives up its connection and
// makes another by itself (Restart, ConnectionLost). An Exit is not one: the
// watcher sees the daemon's end through its process handle.
bool restartsConnection(LogEvent event);

// OpenVPN's log, read forward. The log is appended to across runs, and may be
// replaced by a shorter one, which is then read from its start.
//
// Each call of newLines() gives the complete lines written since the last
// call (or since the follower was made), in order and without their line
// feeds; a line whose line feed is not written yet comes with a later call.
// One call reads at most the last `window` bytes of what is new: when more
// was written, the lines before them are passed over, and so is the piece of
// a line the window cuts (a line longer than the window is never given). The
// lines of one call hold at most `window` bytes, line feeds included.
//
// The log is opened without following links and without waiting on a FIFO;
// a log that is absent, not a regular file or unreadable gives no lines.
class LogFollower {
public:
    // What a poll reads: a start's or a watcher's lines between two looks.
    static constexpr off_t POLL_WINDOW = 64 * 1024;

    // Follows the log from its end now: nothing written before is ever given,
    // so that an earlier daemon's lines are not read as this one's.
    // window > 0.
    explicit LogFollower(std::string path, off_t window = POLL_WINDOW);
    // Follows the log from its start: the first call gives the complete lines
    // of its last `window` bytes.
    static LogFollower fromStart(std::string path, off_t window);

    std::vector<std::string> newLines();
    // Passes over everything written so far.
    void skipToEnd();

private:
    LogFollower(std::string path, off_t window, off_t offset);

    std::string path_;
    off_t window_;
    off_t offset_;  // where the next line begins: what was given, or passed over, ends here
};

// The options the device pushed, as the log's "PUSH: Received control
// message: '...'" lines of logText give them, in order ("ping 10",
// "dhcp-option DNS 10.0.0.1"), without the message's own name (PUSH_REPLY).
std::vector<std::string> pushedOptions(const std::string& logText);
// The interval of the pushed "ping" (seconds, the last one pushed); nothing
// when none was pushed or its value is not a whole number from 1 to 3600.
std::optional<int> pushedPing(const std::string& logText);

// The status file as the status request shows it: the first "OpenVPN" of
// every line renamed, white space trimmed, every further line indented by a tab.
std::string statusReport(const std::string& statusFile);
