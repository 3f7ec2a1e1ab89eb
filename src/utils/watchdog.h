// The watchdog: an alarm that ends a run that takes too long. The client
// does not arm it; it is there for callers that want a bound on a whole run.
#pragma once

// After secs seconds: logs at CRITICAL the stack that the alarm interrupted
// and "SCRIPT TERMINATED AFTER <secs> secs", then ends the process with
// status 0 (the quick-exit handlers run, static destructors do not).
void setWatchdogTimer(int secs = 300);
