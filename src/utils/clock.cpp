#include "utils/clock.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "utils/interrupt.h"

namespace {

double systemMonotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sleeps in short slices so that an interrupt is noticed within one of them,
// also when SIGINT went to another thread.
void systemSleep(double seconds) {
    const double sliceLimit = 0.05;
    const double deadline = systemMonotonic() + seconds;
    for (;;) {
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
    localtime_r(&t, &tm);
    char text[40], zone[8];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::strftime(zone, sizeof zone, "%z", &tm);  // "+0100": ISO 8601 wants "+01:00"
    const std::string offset = std::string(zone).size() == 5 ? std::string(zone, 3) + ":" + (zone + 3) : "Z";
    return text + offset;
}
