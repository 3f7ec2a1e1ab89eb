#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "client/tunnel/tunnellog.h"
#include "support/files.h"

namespace {

class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/tunnellog_test.XXXXXX";
        int fd = mkstemp(name);
        ::close(fd);
        path = name;
    }
    ~TempFile() { ::unlink(path.c_str()); }
    void append(const std::string& text) const { std::ofstream(path, std::ios::app) << text; }
    void replace(const std::string& text) const { std::ofstream(path, std::ios::trunc) << text; }
    std::string path;
};

TEST(TunnelLogTest, LastLinesAsTailGivesThem) {
    const std::tuple<const char*, int, const char*> cases[] = {
        {"a\nb\nc\nd\ne\nf\ng\n", 5, "c\nd\ne\nf\ng\n"},
        {"a\nb\n", 5, "a\nb\n"},
        {"a\nb\nc", 2, "b\nc"},
        {"", 5, ""},
        {"\n\n\n", 2, "\n\n"},
    };
    for (const auto& [text, n, expected] : cases) EXPECT_EQ(lastLinesOf(text, n), expected) << text;
}

TEST(TunnelLogTest, OnlyWhatThisStartWroteCounts) {
    TempFile log;
    log.append("old 1\nInitialization Sequence Completed\nold SIGTERM received\n");
    const TunnelLog watcher(log.path);
    EXPECT_EQ(watcher.lastLines(5), "");
    EXPECT_EQ(watcher.sinceStart(), "");
    log.append("n1\nn2\nn3\nn4\nn5\nn6\n");
    EXPECT_EQ(watcher.lastLines(5), "n2\nn3\nn4\nn5\nn6\n");
    EXPECT_EQ(watcher.sinceStart(), "n1\nn2\nn3\nn4\nn5\nn6\n");
}

// A start's early lines (the pushed options) are read, however long the log grows after them.
TEST(TunnelLogTest, SinceStartHoldsTheFirstLinesOfALongLog) {
    TempFile log;
    log.append("earlier start\n");
    const TunnelLog watcher(log.path);
    log.append("PUSH: first\n" + std::string(200 * 1024, 'y') + "\n");
    const std::string head = watcher.sinceStart();
    EXPECT_EQ(head.rfind("PUSH: first\n", 0), 0u);
    EXPECT_EQ(head.size(), 64u * 1024);
}

TEST(TunnelLogTest, ALogCutShorterIsReadFromItsStart) {
    TempFile log;
    log.append(std::string(500, 'x') + "\n");
    const TunnelLog watcher(log.path);
    log.replace("fresh AUTH_FAILED\n");
    EXPECT_EQ(watcher.lastLines(5), "fresh AUTH_FAILED\n");
}

TEST(TunnelLogTest, MarkersInTheirOrder) {
    const std::pair<const char*, LogVerdict> cases[] = {
        {"AUTH: Received control message: AUTH_FAILED\nSIGTERM[soft,auth-failure] received\n", LogVerdict::AuthFailed},
        {"SIGTERM received, sending exit notification to peer\n", LogVerdict::Stopped},
        {"SIGUSR1[soft,tls-error] received, process restarting\n", LogVerdict::Stopped},
        {"Initialization Sequence Completed\nSIGUSR1[soft,ping-restart] received\n", LogVerdict::Stopped},
        {"Initialization Sequence Completed\n", LogVerdict::Completed},
        {"TCP/UDP: Preserving recently used remote address\n", LogVerdict::None},
        {"", LogVerdict::None},
    };
    for (const auto& [lines, verdict] : cases) EXPECT_EQ(logVerdict(lines), verdict) << lines;
}

TEST(TunnelLogTest, StatusReportRenamesTrimsAndIndents) {
    TempFile status;
    status.replace(
        "OpenVPN STATISTICS\nUpdated,2024-01-01 10:00:00\nTUN/TAP read bytes,100\n"
        "OpenVPN OpenVPN twice\nEND\n\n");
    EXPECT_EQ(statusReport(status.path),
              "Vorlan SASE Client STATISTICS\n\tUpdated,2024-01-01 10:00:00\n\tTUN/TAP read bytes,100\n"
              "\tVorlan SASE Client OpenVPN twice\n\tEND");
    status.replace("");
    EXPECT_EQ(statusReport(status.path), "");
}

TEST(TunnelLogTest, LogLinesClassified) {
    const std::pair<const char*, LogEvent> cases[] = {
        {"2026-12-15 21:00:00 Initialization Sequence Completed", LogEvent::Up},
        {"AUTH: Received control message: AUTH_FAILED", LogEvent::AuthFailed},
        {"SIGUSR1[soft,ping-restart] received, process restarting", LogEvent::Restart},
        {"[server] Inactivity timeout (--ping-restart), restarting", LogEvent::Restart},
        {"Connection reset, restarting [0]", LogEvent::Restart},
        {"SIGUSR1[soft,server-pushed-connection-reset] received, process restarting", LogEvent::Restart},
        {"TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network connectivity)",
         LogEvent::Restart},
        {"SIGUSR1[soft,tls-error] received, process restarting", LogEvent::Restart},
        {"SIGUSR1[hard,] received, process restarting", LogEvent::Restart},
        {"read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)", LogEvent::None},
        {"SIGTERM[soft,exit-with-notification] received, process exiting", LogEvent::None},
        {"", LogEvent::None},
    };
    for (const auto& [line, event] : cases) EXPECT_EQ(classifyLogLine(line), event) << line;
}

TEST(TunnelLogTest, FollowerGivesOnlyNewCompleteLines) {
    testsupport::TempDir dir;
    const std::string log = dir / "client.log";
    std::ofstream(log) << "old line\n";
    LogFollower follower(log);
    EXPECT_TRUE(follower.newLines().empty());
    std::ofstream(log, std::ios::app) << "first\nsecond\nhalf";
    EXPECT_EQ(follower.newLines(), (std::vector<std::string>{"first", "second"}));
    std::ofstream(log, std::ios::app) << " done\n";
    EXPECT_EQ(follower.newLines(), (std::vector<std::string>{"half done"}));
    std::ofstream(log, std::ios::trunc) << "anew\n";  // replaced by a shorter log
    EXPECT_EQ(follower.newLines(), (std::vector<std::string>{"anew"}));
    std::ofstream(log, std::ios::app) << "skipped\n";
    follower.skipToEnd();
    EXPECT_TRUE(follower.newLines().empty());
}

}  // namespace
