/*
 * Runs the readers of the tunnel's log and status file over small real files and fixed lines.
 * LogFollower keeps its position between calls, so the tests alternate writes with newLines and
 * expect a complete line once and no more. classifyLogLine turns a line into one event, and
 * logVerdict and restartsConnection give that event its meaning for the start and for the watcher.
 * The rest covers the status report and the options read out of a push reply.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "client/tunnel/tunnellog.h"
#include "support/files.h"

namespace {

using Lines = std::vector<std::string>;

// Owns one file in /tmp for the length of a test. It exists, empty, before the first write, so a
// follower can be set on it at once.
class TempFile {
public:
    TempFile() {
        // mkstemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/tunnellog_test.XXXXXX";
        int fd = mkstemp(name);
        ::close(fd);
        path = name;
    }
    ~TempFile() { ::unlink(path.c_str()); }
    void append(const std::string& text) const { std::ofstream(path, std::ios::app) << text; }
    // Shortens the same file instead of putting a new one in its place; that is how a follower
    // comes to stand past the end.
    void replace(const std::string& text) const { std::ofstream(path, std::ios::trunc) << text; }
    std::string path;
};

TEST(TunnelLogTest, OnlyWhatWasWrittenSinceTheStartCounts) {
    TempFile log;
    log.append("old 1\nInitialization Sequence Completed\nold SIGTERM received\n");
    // Takes the file's present end as its position, so the old completion and SIGTERM lines are
    // not given later.
    LogFollower follower(log.path);
    EXPECT_EQ(follower.newLines(), Lines{});
    log.append("n1\nn2\nn3\nn4\nn5\nn6\n");
    EXPECT_EQ(follower.newLines(), (Lines{"n1", "n2", "n3", "n4", "n5", "n6"}));
}

TEST(TunnelLogTest, ALogCutShorterIsReadFromItsStart) {
    TempFile log;
    log.append(std::string(500, 'x') + "\n");
    LogFollower follower(log.path);
    // The follower stands at byte 501 and the file now has 18: a position past the end means the
    // log began anew.
    log.replace("fresh AUTH_FAILED\n");
    EXPECT_EQ(follower.newLines(), Lines{"fresh AUTH_FAILED"});
}

// A window of 12 bytes: "l1\n" to "l4\n" are 3 bytes each.
TEST(TunnelLogTest, OneReadHoldsTheLastLinesOfItsWindowOnly) {
    // In the second row 15 bytes were written and the last 12 begin exactly at l1, so l1 is whole
    // and must be kept. In the third row 16 bytes were written: the window begins after "long",
    // and the rest of that line, " line", is dropped.
    const struct {
        const char* what;
        const char* written;
        Lines expected;
    } rows[] = {
        {"as much as the window", "l1\nl2\nl3\nl4\n", {"l1", "l2", "l3", "l4"}},
        {"a line more: the first is passed over", "l0\nl1\nl2\nl3\nl4\n", {"l1", "l2", "l3", "l4"}},
        {"the window cuts a line: its piece is passed over", "long line\nl2\nl3\n", {"l2", "l3"}},
        {"a line longer than the window is never given", "a line longer than 12 bytes\n", {}},
        {"and does not hide the lines after it", "a line longer than 12 bytes\nl9\n", {"l9"}},
    };
    for (const auto& r : rows) {
        TempFile log;
        log.append("before\n");
        // Set after "before", so that line is neither given nor counted among what was written.
        LogFollower follower(log.path, 12);
        log.append(r.written);
        EXPECT_EQ(follower.newLines(), r.expected) << r.what;
        // What the window passed over is gone for good: the position moved to the end of the file,
        // not just past the lines given.
        log.append("next\n");
        EXPECT_EQ(follower.newLines(), Lines{"next"}) << r.what << ": the read goes on where the last one ended";
    }
}

TEST(TunnelLogTest, FromStartTheLastLinesOfTheLogAsItIs) {
    TempFile log;
    log.append("2024-01-01 09:00:00 first\n2024-01-01 10:00:00 second\nhalf");
    // "half" is left out because its newline has not been written. Each check makes a new
    // follower, so one read does not move the position of the next.
    EXPECT_EQ(LogFollower::fromStart(log.path, 1024).newLines(),
              (Lines{"2024-01-01 09:00:00 first", "2024-01-01 10:00:00 second"}));
    // The second line and "half" are 31 bytes: a byte less cuts the second line.
    EXPECT_EQ(LogFollower::fromStart(log.path, 31).newLines(), Lines{"2024-01-01 10:00:00 second"});
    // Now the window begins one byte into the second line. That line is cut and "half" is
    // unfinished, so nothing is left to give.
    EXPECT_EQ(LogFollower::fromStart(log.path, 30).newLines(), Lines{});
}

TEST(TunnelLogTest, NoLinesThroughALinkOrFromNoFile) {
    testsupport::TempDir dir;
    const std::string target = dir / "target.log", link = dir / "client.log";
    std::ofstream(target) << "AUTH_FAILED\n";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(LogFollower::fromStart(link, 1024).newLines(), Lines{});
    LogFollower follower(link);
    // Written to the target after the follower was set on the link: lines added later must stay
    // unread, as those already there do.
    std::ofstream(target, std::ios::app) << "Initialization Sequence Completed\n";
    EXPECT_EQ(follower.newLines(), Lines{});
    EXPECT_EQ(LogFollower::fromStart(dir / "absent.log", 1024).newLines(), Lines{});
    EXPECT_EQ(LogFollower::fromStart(dir.path(), 1024).newLines(), Lines{}) << "a directory";
    // Opening a FIFO for reading normally blocks until a writer comes. None comes here, so a
    // reader that waited would hang the test, not fail it.
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
    EXPECT_EQ(LogFollower::fromStart(dir / "fifo.log", 1024).newLines(), Lines{}) << "a FIFO, without waiting";
}

TEST(TunnelLogTest, MarkersInTheirOrder) {
    // The weightiest line decides, not the last: an authentication failure stays ahead of the
    // SIGTERM it brings about. A restart after a completion makes the start Stopped, while a
    // connection reset before one does not count against it.
    const std::pair<Lines, LogVerdict> cases[] = {
        {{"AUTH: Received control message: AUTH_FAILED", "SIGTERM[soft,auth-failure] received"}, LogVerdict::AuthFailed},
        {{"SIGTERM received, sending exit notification to peer"}, LogVerdict::Stopped},
        {{"SIGUSR1[soft,tls-error] received, process restarting"}, LogVerdict::Stopped},
        {{"Initialization Sequence Completed", "SIGUSR1[soft,ping-restart] received"}, LogVerdict::Stopped},
        {{"Initialization Sequence Completed"}, LogVerdict::Completed},
        {{"TCP/UDP: Preserving recently used remote address"}, LogVerdict::None},
        {{""}, LogVerdict::None},
        // Stray datagrams at OpenVPN's port: no restart follows, the start waits on.
        {{"TLS Error: tls-crypt unwrapping failed from [AF_INET]192.0.2.7:40000"}, LogVerdict::None},
        {{"Connection reset, restarting [0]", "Initialization Sequence Completed"}, LogVerdict::Completed},
        {{}, LogVerdict::None},
    };
    for (const auto& [lines, verdict] : cases)
        EXPECT_EQ(logVerdict(lines), verdict) << testing::PrintToString(lines);
}

TEST(TunnelLogTest, StatusReportRenamesTrimsAndIndents) {
    TempFile status;
    // The last line of text begins with the name twice to show that only the first is replaced,
    // and the blank line at the end checks that no lone tab remains after END.
    status.replace(
        "OpenVPN STATISTICS\nUpdated,2024-01-01 10:00:00\nTUN/TAP read bytes,100\n"
        "OpenVPN OpenVPN twice\nEND\n\n");
    EXPECT_EQ(statusReport(status.path),
              "Vorlan SASE Client STATISTICS\n\tUpdated,2024-01-01 10:00:00\n\tTUN/TAP read bytes,100\n"
              "\tVorlan SASE Client OpenVPN twice\n\tEND");
    // An empty file must give an empty report, without a heading or an indent.
    status.replace("");
    EXPECT_EQ(statusReport(status.path), "");
}

TEST(TunnelLogTest, LogLinesClassified) {
    // A marker may stand anywhere in the line, so "Completed With Errors" is still Up. The rows
    // with several markers fix the order: AuthFailed, Restart, Exit, Up, ConnectionLost. Letter
    // case counts: the auth-failure in a SIGTERM line is not AUTH_FAILED, so that line is an Exit.
    // The --ping-restart in an inactivity line does not make it a Restart.
    const std::pair<const char*, LogEvent> cases[] = {
        {"2026-12-15 21:00:00 Initialization Sequence Completed", LogEvent::Up},
        {"AUTH: Received control message: AUTH_FAILED", LogEvent::AuthFailed},
        {"SIGUSR1[soft,ping-restart] received, process restarting", LogEvent::Restart},
        {"[server] Inactivity timeout (--ping-restart), restarting", LogEvent::ConnectionLost},
        {"Connection reset, restarting [0]", LogEvent::ConnectionLost},
        {"SIGUSR1[soft,server-pushed-connection-reset] received, process restarting", LogEvent::Restart},
        {"TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network connectivity)",
         LogEvent::ConnectionLost},
        {"SIGUSR1[soft,tls-error] received, process restarting", LogEvent::Restart},
        {"SIGUSR1[hard,] received, process restarting", LogEvent::Restart},
        {"read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)", LogEvent::None},
        {"SIGTERM[soft,exit-with-notification] received, process exiting", LogEvent::Exit},
        {"", LogEvent::None},
        {"TLS Error: tls-crypt unwrapping failed from [AF_INET]192.0.2.7:40000", LogEvent::ConnectionLost},
        {"SIGHUP[hard,] received, process restarting", LogEvent::ConnectionLost},
        {"SIGTERM[soft,auth-failure] received, process exiting", LogEvent::Exit},
        {"Initialization Sequence Completed With Errors", LogEvent::Up},
        // Markers of several events in one line (a pushed message may hold any text): the rules' order.
        {"PUSH: Received control message: 'AUTH_FAILED SIGTERM Initialization Sequence Completed'", LogEvent::AuthFailed},
        {"PUSH: Received control message: 'SIGTERM tls-error Initialization Sequence Completed'", LogEvent::Restart},
        {"PUSH: Received control message: 'SIGUSR2 Initialization Sequence Completed'", LogEvent::Exit},
        {"PUSH: Received control message: 'Initialization Sequence Completed TLS Error'", LogEvent::Up},
    };
    for (const auto& [line, event] : cases) EXPECT_EQ(classifyLogLine(line), event) << line;
}

// The one event of a line as each reader takes it: the start ends on a
// signal and not on a connection lost; the watcher repairs on a connection
// lost or restarted and leaves the daemon's exit to its process handle.
TEST(TunnelLogTest, EachReaderItsMeaning) {
    // Only Restart means something to both readers. A new LogEvent needs a row here, since the two
    // functions answer for it separately.
    const struct {
        LogEvent event;
        LogVerdict start;
        bool watcherRestart;
    } rows[] = {
        {LogEvent::None, LogVerdict::None, false},
        {LogEvent::AuthFailed, LogVerdict::AuthFailed, false},
        {LogEvent::Restart, LogVerdict::Stopped, true},
        {LogEvent::Exit, LogVerdict::Stopped, false},
        {LogEvent::Up, LogVerdict::Completed, false},
        {LogEvent::ConnectionLost, LogVerdict::None, true},
    };
    for (const auto& r : rows) {
        // The cast gives the failure message a number to print for the event.
        EXPECT_EQ(logVerdict(r.event), r.start) << static_cast<int>(r.event);
        EXPECT_EQ(restartsConnection(r.event), r.watcherRestart) << static_cast<int>(r.event);
    }
}

TEST(TunnelLogTest, FollowerGivesOnlyNewCompleteLines) {
    testsupport::TempDir dir;
    const std::string log = dir / "client.log";
    std::ofstream(log) << "old line\n";
    LogFollower follower(log);
    EXPECT_TRUE(follower.newLines().empty());
    // "half" has to wait in the file: given now, its end would later come out as a line of its
    // own.
    std::ofstream(log, std::ios::app) << "first\nsecond\nhalf";
    EXPECT_EQ(follower.newLines(), (std::vector<std::string>{"first", "second"}));
    std::ofstream(log, std::ios::app) << " done\n";
    EXPECT_EQ(follower.newLines(), (std::vector<std::string>{"half done"}));
    std::ofstream(log, std::ios::trunc) << "anew\n";  // replaced by a shorter log
    EXPECT_EQ(follower.newLines(), (std::vector<std::string>{"anew"}));
    std::ofstream(log, std::ios::app) << "skipped\n";
    // Moves the position past "skipped" without giving it, so the next read finds nothing new.
    follower.skipToEnd();
    EXPECT_TRUE(follower.newLines().empty());
}

}  // namespace

namespace {

TEST(PushedOptionsTest, OptionsOfThePushReplyAndItsPingInterval) {
    // The adjacent literals join, so the push reply is one log line although it is written over
    // two here.
    const std::string log =
        "2026-12-16 01:00:00 TLS: Initial packet\n"
        "2026-12-16 01:00:01 PUSH: Received control message: 'PUSH_REPLY,route 10.0.0.0 255.0.0.0,ping 10,"
        "ping-restart 60,dhcp-option DNS 10.0.0.2,peer-id 0'\n"
        "2026-12-16 01:00:01 Initialization Sequence Completed\n";
    EXPECT_EQ(pushedOptions(log), (std::vector<std::string>{"route 10.0.0.0 255.0.0.0", "ping 10", "ping-restart 60",
                                                             "dhcp-option DNS 10.0.0.2", "peer-id 0"}));
    // ping-restart 60 also begins with "ping" but must not be taken for the interval.
    EXPECT_EQ(pushedPing(log), 10);
    struct Row {
        const char* pushed;
        std::optional<int> ping;
    };
    // Accepted are whole numbers from 1 to 3600. "1O" ends in the letter O, and 99999999999 does
    // not fit an int. Of two pings the later one counts, so "ping 10,ping 20" gives 20.
    for (const Row& row : std::vector<Row>{{"ping 1", 1},
                                           {"ping 3600", 3600},
                                           {"ping 0", std::nullopt},
                                           {"ping 3601", std::nullopt},
                                           {"ping -5", std::nullopt},
                                           {"ping 99999999999", std::nullopt},
                                           {"ping 1O", std::nullopt},
                                           {"ping-restart 60", std::nullopt},
                                           {"ping 10,ping 20", 20},
                                           {"route-gateway 10.0.0.1", std::nullopt}}) {
        const std::string line = std::string("x PUSH: Received control message: 'PUSH_REPLY,") + row.pushed + "'\n";
        EXPECT_EQ(pushedPing(line), row.ping) << row.pushed;
    }
    // The same words outside a push reply are not a pushed option.
    EXPECT_FALSE(pushedPing("x ping 10\n"));
    EXPECT_TRUE(pushedOptions("PUSH: Received control message: 'PUSH_REPLY,ping 10\n").empty());  // no closing quote
}

}  // namespace
