#include <gtest/gtest.h>

#include <string>

#include "client/tunnel/tunnel.h"

namespace {

// The answers one poll would get, and what it asks: "l" the log, "d" the
// device, "p" the processes, "a" the log again.
struct Row {
    const char* what;
    int poll;
    LogVerdict verdict;
    bool device;
    bool daemonRuns;
    LogVerdict again;
    StartPoll expected;
    const char* asked;
};

const int LAST = START_POLLS - 1;

TEST(TunnelStartTest, OnePollDecides) {
    using V = LogVerdict;
    using S = StartPoll;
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

}  // namespace
