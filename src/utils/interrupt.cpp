#include "utils/interrupt.h"

#include <signal.h>

#include "utils/clock.h"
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
    // A hang-up (sudo passes the terminal's on) and a quit would otherwise
    // end the process outright, leaving its tunnel and its record behind.
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &action, nullptr);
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

void interruptibleSleep(double seconds) { currentClock().sleep(seconds); }
