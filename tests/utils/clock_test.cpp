/*
 * Tests the clock functions against the system's own time and against FakeClock, which takes the
 * place of both clocks and of the sleep for as long as the object lives. The interrupt test relies
 * on a fixture that installs the handler and clears whatever is still pending afterwards. The last
 * test checks the range of years that isoTime() accepts.
 */
#include "utils/clock.h"

#include <gtest/gtest.h>

#include <limits>
#include <signal.h>

#include "support/fake_clock.h"
#include "support/interrupt_fixture.h"
#include "utils/failure.h"
#include "utils/interrupt.h"

namespace {

using testsupport::FakeClock;
using testsupport::InterruptFixture;

TEST(Clock, TheSystemClockSleepsForReal) {
    const std::time_t wallBefore = wallNow();
    const double before = monotonicNow();
    interruptibleSleep(0.12);
    EXPECT_GE(monotonicNow() - before, 0.12);
    EXPECT_GE(wallNow(), wallBefore);
    // Two readings taken one after the other can fall on either side of a full second, so a
    // difference of 1 is allowed.
    EXPECT_LE(std::abs(wallNow() - std::time(nullptr)), 1) << "not the time of day";
}

TEST(FakeClock, SleepsAreRecordedAndMoveBothClocksOn) {
    FakeClock clock(1'700'000'000, 50.0);
    EXPECT_EQ(wallNow(), 1'700'000'000);
    EXPECT_DOUBLE_EQ(monotonicNow(), 50.0);
    interruptibleSleep(0.25);
    interruptibleSleep(3600);  // returns at once
    clock.advance(0.75);
    interruptibleSleep(1);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.25, 3600, 1}));
    // 0.25 + 3600 + 0.75 + 1 = 3602: advance() moves the clocks as a sleep does, but it is not
    // listed among the sleeps.
    EXPECT_DOUBLE_EQ(monotonicNow(), 50.0 + 3602);
    EXPECT_EQ(wallNow(), 1'700'000'000 + 3602);
}

TEST(FakeClock, TheSystemClockIsBackAfterIt) {
    {
        FakeClock outer(100);
        {
            FakeClock inner(200);
            EXPECT_EQ(wallNow(), 200);
        }
        EXPECT_EQ(wallNow(), 100);
        interruptibleSleep(5);
        EXPECT_EQ(outer.sleeps(), std::vector<double>{5});
    }
    EXPECT_GT(wallNow(), 1'700'000'000) << "still a fake time of day";
}

TEST_F(InterruptFixture, AFakeSleepStillEndsWithTheInterrupt) {
    FakeClock clock;
    raise(SIGINT);
    // The interrupt is already pending here, so the sleep must throw before it records itself or
    // moves the clock.
    EXPECT_THROW(interruptibleSleep(30), KeyboardInterrupt);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_DOUBLE_EQ(clock.elapsed(), 0);
}

// Times read from files (a watcher's record, OpenVPN's status file) can be
// any number: a date is given only for the years ISO 8601 writes.
TEST(IsoTime, GivesADateOnlyForYearsOfFourDigits) {
    setenv("TZ", "UTC", 1);
    tzset();
    // 253402300799 is the last second of the year 9999 and -62167219200 the first of the year
    // 0000; one second beyond either end must throw.
    struct Case {
        std::time_t t;
        const char* expected;  // nullptr: Failure
    } cases[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {1766000000, "2025-12-17T19:33:20+00:00"},
        {253402300799, "9999-12-31T23:59:59+00:00"},
        {253402300800, nullptr},
        {-62167219200, "0000-01-01T00:00:00+00:00"},
        {-62167219201, nullptr},
        {std::numeric_limits<std::time_t>::min(), nullptr},
        {std::numeric_limits<std::time_t>::max(), nullptr},
    };
    for (const auto& c : cases) {
        if (c.expected) EXPECT_EQ(isoTime(c.t), c.expected) << c.t;
        else EXPECT_THROW(isoTime(c.t), Failure) << c.t;
    }
    unsetenv("TZ");
    tzset();
}

}  // namespace
