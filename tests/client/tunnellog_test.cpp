/*
 * Checks how the tunnel's log and status file are read, using real files because TunnelLog works
 * from a path. A TunnelLog is created after some old text is written, and the tests then append or
 * replace text to see what it counts as its own start's. The pure functions lastLinesOf() and
 * logVerdict() are tested on strings alone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "client/tunnellog.h"

namespace {

class TempFile {
public:
    TempFile() {
        // An array and not a pointer to a literal, because mkstemp() writes the chosen name over
        // the X's.
        char name[] = "/tmp/tunnellog_test.XXXXXX";
        int fd = mkstemp(name);
        ::close(fd);
        path = name;
    }
    ~TempFile() { ::unlink(path.c_str()); }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next read.
    void append(const std::string& text) const { std::ofstream(path, std::ios::app) << text; }
    void replace(const std::string& text) const { std::ofstream(path, std::ios::trunc) << text; }
    std::string path;
};

TEST(TunnelLogTest, LastLinesAsTailGivesThem) {
    // A last line without a line feed counts as a line, and so does an empty one.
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
    // Over 200 KiB follow the start; sinceStart() keeps the first 64 KiB and drops the rest, the
    // opposite end from lastLines().
    log.append("PUSH: first\n" + std::string(200 * 1024, 'y') + "\n");
    const std::string head = watcher.sinceStart();
    EXPECT_EQ(head.rfind("PUSH: first\n", 0), 0u);
    EXPECT_EQ(head.size(), 64u * 1024);
}

TEST(TunnelLogTest, ALogCutShorterIsReadFromItsStart) {
    TempFile log;
    log.append(std::string(500, 'x') + "\n");
    const TunnelLog watcher(log.path);
    // The file shrinks from 501 bytes to 18, so the old starting point lies beyond its end.
    log.replace("fresh AUTH_FAILED\n");
    EXPECT_EQ(watcher.lastLines(5), "fresh AUTH_FAILED\n");
}

TEST(TunnelLogTest, MarkersInTheirOrder) {
    // Rank decides, not position alone: AUTH_FAILED beats the SIGTERM after it, and a stop signal
    // beats an earlier completion.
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
    // Only the first OpenVPN of a line is renamed. Lines after the first get a tab, and the
    // trailing line feeds go.
    EXPECT_EQ(statusReport(status.path),
              "Vorlan SASE Client STATISTICS\n\tUpdated,2024-01-01 10:00:00\n\tTUN/TAP read bytes,100\n"
              "\tVorlan SASE Client OpenVPN twice\n\tEND");
    status.replace("");
    EXPECT_EQ(statusReport(status.path), "");
}

}  // namespace
