// The single-instance lock and the watchdog.
#pragma once
#include <string>

// Binds an abstract datagram socket named processName (close-on-exec) for the
// life of the process. When another process holds it: prints "One instance of
// %s already running, %s ..." and exits with status 0 (block false), or waits
// (block true) up to timeout seconds, then exits with status 1.
void getProcessLock(const std::string& processName, bool block = false,
                    bool killRunning = false, int timeout = 300);

// Arms SIGALRM to log the interrupted stack and end the run after secs.
void setWatchdogTimer(int secs = 300);
