#include "utils/interrupt.h"

#include <signal.h>
#include <time.h>

#include <algorithm>

#include "utils/failure.h"

namespace {

// An interrupt is pending until it is raised as KeyboardInterrupt; from then
// on the run is ending, and further interrupts are ignored, so that the
// teardown (stopping the tunnel, closing the session) runs to its end as it
// does after a single one.
enum : sig_atomic_t { NONE, PENDING, RAISED };
volatile sig_atomic_t interrupted = NONE;

void onInterrupt(int) {
    if (interrupted == NONE) interrupted = PENDING;
}

double monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

void installInterruptHandler() {
    interrupted = NONE;  // a run starts with no interrupt
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls must return EINTR
    sigaction(SIGINT, &action, nullptr);
}

void interruptOnTerminate() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
}

bool interruptPending() { return interrupted == PENDING; }

// Raises once per process: the handlers that run afterwards are not cut short
// by the same keystroke, nor by any later one.
void checkInterrupt() {
    if (interrupted == PENDING) {
        interrupted = RAISED;
        throw KeyboardInterrupt{};
    }
}

void interruptibleSleep(double seconds) {
    const double sliceLimit = 0.05;
    double deadline = monotonicNow() + seconds;
    for (;;) {
        checkInterrupt();
        double left = deadline - monotonicNow();
        if (left <= 0) return;
        double slice = std::min(left, sliceLimit);
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(slice);
        ts.tv_nsec = static_cast<long>((slice - static_cast<double>(ts.tv_sec)) * 1e9);
        nanosleep(&ts, nullptr);
    }
}
