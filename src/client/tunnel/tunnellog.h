// What the client reads back from the OpenVPN daemon: its log and its status
// file.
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

enum class LogEvent { None, Up, Restart, AuthFailed };
// One line of OpenVPN's log as the watcher reads it: the tunnel came up, the
// daemon restarts its connection by itself, or the device refused the login.
LogEvent classifyLogLine(const std::string& line);

// OpenVPN's log, read forward: each call gives the complete lines written
// since the last one (at most the last 64 KiB of them).
class LogFollower {
public:
    explicit LogFollower(std::string path);
    std::vector<std::string> newLines();
    void skipToEnd();

private:
    std::string path_;
    off_t offset_ = 0;
};
