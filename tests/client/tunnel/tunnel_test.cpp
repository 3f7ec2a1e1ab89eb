/*
 * Checks the two halves of waiting for a tunnel to start: startPoll, which decides one poll from
 * the answers it asks for, and StartLog, which reads the daemon's log from poll to poll. startPoll
 * is given callables that note their call and return a fixed answer, so the table proves the
 * decision and also which questions were asked. StartLog works on a real file that the tests
 * lengthen between its reads.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "client/tunnel/tunnel.h"
#include "support/files.h"

namespace {

// The answers one poll would get, and what it asks: "l" the log, "d" the
// device, "p" the processes, "a" the log again.
struct Row {
    const char* what;
    int poll;
    LogVerdict verdict;
    bool device;
    bool daemonRuns;
    // Matters only in rows where the daemon is gone, the one case in which the log is asked a
    // second time.
    LogVerdict again;
    StartPoll expected;
    const char* asked;
};

// Polls count from 0: with no verdict this one times out, while the one before it still waits.
const int LAST = START_POLLS - 1;

TEST(TunnelStartTest, OnePollDecides) {
    using V = LogVerdict;
    using S = StartPoll;
    // A verdict from the log decides before the device or the processes are asked. Polls 0, 10 and
    // 30 look at the device, 15 and 41 do not. With the daemon gone, a second log read that finds
    // something gives Wait, not DaemonEnded: the next poll's own log read then decides.
    const Row rows[] = {
        {"nothing yet", 3, V::None, false, true, V::None, S::Wait, "l"},
        {"nothing yet on a whole second", 10, V::None, false, true, V::None, S::Wait, "ldp"},
        {"the first poll is a whole second", 0, V::None, true, true, V::None, S::Up, "ld"},
        {"authentication failure before anything else", 20, V::AuthFailed, true, false, V::None, S::AuthFailed, "l"},
        {"authentication failure on the last poll", LAST, V::AuthFailed, false, true, V::None, S::AuthFailed, "l"},
        {"stopped", 7, V::Stopped, true, true, V::None, S::Stopped, "l"},
        {"completion", 4, V::Completed, false, true, V::None, S::Up, "l"},
        {"completion on the last poll", LAST, V::Completed, false, true, V::None, S::Up, "l"},
        {"the device between whole seconds is not looked at", 15, V::None, true, true, V::None, S::Wait, "l"},
        {"the device on a whole second", 30, V::None, true, false, V::None, S::Up, "ld"},
        {"daemon gone without a last line", 40, V::None, false, false, V::None, S::DaemonEnded, "ldpa"},
        {"daemon gone, its last line came meanwhile", 40, V::None, false, false, V::Stopped, S::Wait, "ldpa"},
        {"daemon gone, its completion came meanwhile", 50, V::None, false, false, V::Completed, S::Wait, "ldpa"},
        {"daemon gone between whole seconds is not looked at", 41, V::None, false, false, V::None, S::Wait, "l"},
        {"the poll before the last", LAST - 1, V::None, false, true, V::None, S::Wait, "l"},
        {"time-out after the last poll", LAST, V::None, false, true, V::None, S::TimedOut, "l"},
        {"the last whole second", 140, V::None, false, true, V::None, S::Wait, "ldp"},
    };
    for (const Row& r : rows) {
        std::string asked;
        // The comma operator notes the letter first and then returns the row's answer. The order
        // is that of StartPollLook's members: log, device, processes, log again.
        const StartPollLook look{
            [&] { return asked += "l", r.verdict; },
            [&] { return asked += "d", r.device; },
            [&] { return asked += "p", r.daemonRuns; },
            [&] { return asked += "a", r.again; },
        };
        EXPECT_EQ(startPoll(r.poll, look), r.expected) << r.what;
        EXPECT_EQ(asked, r.asked) << r.what;
    }
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next read.
void append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// An earlier process's lines are not this start's; a verdict read once
// stays, the weightiest of all the lines read.
TEST(TunnelStartTest, TheStartReadsItsOwnLinesAndKeepsItsVerdict) {
    testsupport::TempDir dir;
    const std::string path = dir / "client.log";
    append(path, "old AUTH_FAILED\nInitialization Sequence Completed\nold SIGTERM received\n");
    // Must come after the old lines are written: reading begins at the end the file has now.
    StartLog log(path);
    EXPECT_EQ(log.readOn(), LogVerdict::None);
    EXPECT_FALSE(log.lastLine()) << "nothing written: the daemon ended without a word";
    EXPECT_EQ(log.head(), "");
    // "half" has no newline yet, so it is not the last line; the next append completes it to "half
    // line".
    append(path, "n1\nTLS Error: tls-crypt unwrapping failed\nExiting due to fatal error\nhalf");
    EXPECT_EQ(log.readOn(), LogVerdict::None);
    EXPECT_EQ(log.lastLine(), "Exiting due to fatal error") << "the last complete line";
    append(path, " line\nSIGTERM[soft,exit-with-notification] received, process exiting\n");
    EXPECT_EQ(log.readOn(), LogVerdict::Stopped);
    EXPECT_EQ(log.readOn(), LogVerdict::Stopped) << "a verdict read by the look again decides the next poll";
    // An authentication failure outweighs the stop already kept, and the completion that follows
    // does not displace it.
    append(path, "AUTH: Received control message: AUTH_FAILED\n");
    EXPECT_EQ(log.readOn(), LogVerdict::AuthFailed);
    append(path, "Initialization Sequence Completed\n");
    EXPECT_EQ(log.readOn(), LogVerdict::AuthFailed);
    EXPECT_EQ(log.head(),
              "n1\nTLS Error: tls-crypt unwrapping failed\nExiting due to fatal error\nhalf line\n"
              "SIGTERM[soft,exit-with-notification] received, process exiting\n"
              "AUTH: Received control message: AUTH_FAILED\nInitialization Sequence Completed\n");
}

// A start's early lines (the pushed options) are read, however long the log
// grows after them while the start polls.
TEST(TunnelStartTest, TheHeadHoldsTheFirstLinesOfALongLog) {
    testsupport::TempDir dir;
    const std::string path = dir / "client.log";
    append(path, "earlier start\n");
    StartLog log(path);
    append(path, "PUSH: first\n");
    log.readOn();
    for (int poll = 0; poll < 20; ++poll) {
        // Each line is 1024 bytes with its newline, so the 20 rounds add 200 KiB, well past what
        // the head keeps.
        for (int line = 0; line < 10; ++line) append(path, std::string(1023, 'y') + "\n");
        log.readOn();
    }
    EXPECT_EQ(log.head().rfind("PUSH: first\n", 0), 0u);
    // The head is cut by bytes, not at a line's end: 12 bytes of the first line, 63 full lines of
    // 1024, then 1012 bytes of the next make 65536.
    EXPECT_EQ(log.head().size(), 64u * 1024);
    EXPECT_EQ(log.lastLine(), std::string(1023, 'y'));
}

}  // namespace
