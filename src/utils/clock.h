// The clocks and the sleep, as one replaceable table: the program runs on
// the system's clocks, a unit test installs a fake one (ScopedClock) whose
// sleeps return at once and move its clocks on, so that waits, time-outs and
// back-offs are tested without waiting.
#pragma once
#include <ctime>
#include <functional>
#include <string>

#include "utils/seam.h"

struct Clock {
    std::function<std::time_t()> wall;   // the time of day, as time()
    std::function<double()> monotonic;   // seconds, never set back
    // Sleeps the seconds, waking early to throw KeyboardInterrupt on an
    // interrupt (interruptibleSleep in interrupt.h sleeps through this).
    std::function<void(double seconds)> sleep;
};

// The clock in use now.
Clock& currentClock();

std::time_t wallNow();
double monotonicNow();
// The system's monotonic clock in milliseconds, never the table's: for the
// time-outs of waits on sockets, which a fake clock cannot move on.
long long steadyMs();

// ISO 8601 local time with its offset, e.g. "2026-12-15T12:51:35+00:00".
// Throws Failure for a time whose local date has no year of 0 to 9999 (or
// that localtime_r cannot convert): callers check times read from files.
std::string isoTime(std::time_t t);

// A time limit in milliseconds as messages give it: "10 s", "2.5 s".
std::string limitText(long ms);

class ScopedClock : public Replacement<Clock> {
public:
    explicit ScopedClock(Clock replacement) : Replacement(currentClock(), std::move(replacement)) {}
};
