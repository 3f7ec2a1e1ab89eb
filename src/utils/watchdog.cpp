#include "utils/watchdog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "utils/failure.h"
#include "utils/log.h"

namespace {

// The signal handler may only do what is safe in a signal handler: it keeps
// the interrupted frames and wakes a thread through a pipe. The thread, in
// ordinary context, formats and logs them and ends the process.
int wakePipe[2] = {-1, -1};
void* frames[64];
volatile sig_atomic_t frameCount = 0;
int watchdogSecs = 0;

void onAlarm(int) {
    const int savedErrno = errno;
    frameCount = backtrace(frames, 64);  // primed when armed: loads nothing here
    const char wake = 1;
    if (::write(wakePipe[1], &wake, 1) < 0) {
        // nothing safe to do about it in a signal handler
    }
    errno = savedErrno;
}

[[noreturn]] void reportAndEnd() {
    char wake;
    while (::read(wakePipe[0], &wake, 1) < 0 && errno == EINTR) {
    }
    const std::string stars19(19, '*'), stars15(15, '*'), stars14(14, '*');
    LOG_CRITICAL(stars19 + " WATCHDOG TIMER EXPIRED " + stars19 + "\n\n%s", stackTraceOf(frames, frameCount));
    LOG_CRITICAL(stars15 + " SCRIPT TERMINATED AFTER %s secs " + stars14, watchdogSecs);
    std::fflush(nullptr);
    // exit() from this thread would run static destructors under the feet of
    // the main thread.
    std::quick_exit(0);
}

}  // namespace

void setWatchdogTimer(int secs) {
    watchdogSecs = secs;
    void* prime[1];
    backtrace(prime, 1);  // the first call loads the unwinder: never in the handler
    if (wakePipe[0] < 0) {
        if (::pipe2(wakePipe, O_CLOEXEC) != 0) throw Failure("Cannot arm the watchdog: no pipe");
        std::thread(reportAndEnd).detach();
    }
    struct sigaction sa {};
    sa.sa_handler = onAlarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    alarm(static_cast<unsigned>(secs));
}
