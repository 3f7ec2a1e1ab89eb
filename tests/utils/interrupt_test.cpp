/*
 * Sends this process real SIGINTs and checks that one interrupt ends as one KeyboardInterrupt,
 * whether it arrives before a sleep or in the middle of it.
 */
#include "utils/interrupt.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "support/interrupt_fixture.h"
#include "utils/failure.h"

namespace {

using testsupport::InterruptFixture;

TEST_F(InterruptFixture, OneInterruptRaisesOnce) {
    EXPECT_FALSE(interruptPending());
    raise(SIGINT);
    EXPECT_TRUE(interruptPending());
    EXPECT_THROW(checkInterrupt(), KeyboardInterrupt);
    EXPECT_FALSE(interruptPending());
    EXPECT_NO_THROW(checkInterrupt());
}

TEST_F(InterruptFixture, SleepEndsWithTheInterrupt) {
    raise(SIGINT);
    EXPECT_THROW(interruptibleSleep(30), KeyboardInterrupt);
    installInterruptHandler();  // a new run: later interrupts of a run are ignored
    pthread_t main = pthread_self();
    std::thread sender([main] {
        // A tenth of a second lets the main thread enter its sleep first; pthread_kill aims the
        // signal at that thread, not at the sender.
        usleep(100000);
        pthread_kill(main, SIGINT);
    });
    EXPECT_THROW(interruptibleSleep(30), KeyboardInterrupt);
    sender.join();
}

}  // namespace
