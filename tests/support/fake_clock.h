// A clock a unit test drives: a sleep returns at once, moves both clocks on by
// its length and is recorded. A sleep still notices an interrupt first, as
// the real one does. Threads may share it (the probes of the check run side
// by side).
#pragma once
#include <cmath>
#include <ctime>
#include <mutex>
#include <vector>

#include "utils/clock.h"
#include "utils/interrupt.h"

namespace testsupport {

class FakeClock {
public:
    explicit FakeClock(std::time_t wallStart = 1'700'000'000, double monotonicStart = 1000.0)
        : wallStart_(wallStart), monotonicStart_(monotonicStart), install_(table()) {}

    // The sleeps asked for, in order.
    std::vector<double> sleeps() const {
        std::lock_guard<std::mutex> hold(lock_);
        return sleeps_;
    }
    // Time passes without a sleep (work that took that long).
    void advance(double seconds) {
        std::lock_guard<std::mutex> hold(lock_);
        elapsed_ += seconds;
    }
    double elapsed() const {
        std::lock_guard<std::mutex> hold(lock_);
        return elapsed_;
    }

private:
    Clock table() {
        return Clock{
            [this] { return wallStart_ + static_cast<std::time_t>(std::floor(elapsed())); },
            [this] { return monotonicStart_ + elapsed(); },
            [this](double seconds) {
                checkInterrupt();
                std::lock_guard<std::mutex> hold(lock_);
                sleeps_.push_back(seconds);
                if (seconds > 0) elapsed_ += seconds;
            },
        };
    }

    std::time_t wallStart_;
    double monotonicStart_;
    double elapsed_ = 0;
    std::vector<double> sleeps_;
    mutable std::mutex lock_;
    ScopedClock install_;
};

}  // namespace testsupport
