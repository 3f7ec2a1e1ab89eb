#include "utils/clock.h"

#include <chrono>

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "utils/failure.h"
#include "utils/interrupt.h"

namespace {

const int MIN_YEAR = 0, MAX_YEAR = 9999;

double systemMonotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sleeps in short slices so that an interrupt is noticed within one of them,
// also when SIGINT went to another thread.
void systemSleep(double seconds) {
    const double sliceLimit = 0.05;
    // A fixed deadline keeps late wake-ups from adding up, and a nanosleep cut short by a signal
    // just leads to another round.
    const double deadline = systemMonotonic() + seconds;
    for (;;) {
        // Checked before the time left, so even a sleep of 0 notices a pending interrupt.
        checkInterrupt();
        const double left = deadline - systemMonotonic();
        if (left <= 0) return;
        const double slice = std::min(left, sliceLimit);
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(slice);
        ts.tv_nsec = static_cast<long>((slice - static_cast<double>(ts.tv_sec)) * 1e9);
        nanosleep(&ts, nullptr);
    }
}

}  // namespace

Clock& currentClock() {
    static Clock clock{[] { return std::time(nullptr); }, systemMonotonic, systemSleep};
    return clock;
}

std::time_t wallNow() { return currentClock().wall(); }

double monotonicNow() { return currentClock().monotonic(); }

std::string limitText(long ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

std::string isoTime(std::time_t t) {
    std::tm tm{};
    // ISO 8601's years have four digits; localtime_r fails for a time whose
    // year does not fit its int, and leaves tm as it was.
    if (!localtime_r(&t, &tm) || tm.tm_year < MIN_YEAR - 1900 || tm.tm_year > MAX_YEAR - 1900)
        throw Failure("The time " + std::to_string(t) + " has no date of years 0 to 9999");
    char text[40], zone[8];
    // strftime's %Y writes year 999 as "999": ISO 8601 wants "0999".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::strftime(zone, sizeof zone, "%z", &tm);  // "+0100": ISO 8601 wants "+01:00"
    const std::string offset = std::string(zone).size() == 5 ? std::string(zone, 3) + ":" + (zone + 3) : "Z";
    return text + offset;
}

long long steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
