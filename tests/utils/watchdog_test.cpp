/*
 * Lets a one-second watchdog expire in a child process and checks its exit status and logged
 * messages.
 */
#include "utils/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/child.h"

using namespace testsupport;

namespace {

// Never returns: pause comes back after a handled signal, so the loop waits again until the
// process is ended.
void waitForAlarm() {
    for (;;) pause();
}

TEST(SetWatchdogTimer, LogsTheStackAndEndsTheRunWithStatusZero) {
    ChildOutcome r = runInChild([] {
        setWatchdogTimer(1);
        waitForAlarm();
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    // CRITICAL reaches the console at its default level.
    EXPECT_TRUE(hasMessage(r.out, "******************* WATCHDOG TIMER EXPIRED *******************\n\n")) << r.out;
    EXPECT_TRUE(hasMessage(r.out, "*************** SCRIPT TERMINATED AFTER 1 secs **************\n")) << r.out;
}

}  // namespace
