// The single-instance lock.
#pragma once
#include <functional>
#include <string>
#include <sys/types.h>

// Takes the single-instance lock for the life of the process: an abstract
// datagram socket named processName, and for root a lock on the root-only file
// "/run/" + processName + "/lock" (both close-on-exec, both freed by the kernel
// however the process ends). For root the file decides: a name bound by
// another user's process holds no root run off. When another instance holds
// the lock: prints "One instance of %s already running, %s ..." and throws
// EndOfRun{0} (block false), or waits (block true) up to timeout seconds, then
// throws EndOfRun{1}. With killRunning, the process the pid file names gets
// SIGTERM once; a pid file that names no single process (not a number, 0, or
// beyond a pid) is a Failure. quiet leaves the refusal unprinted: the caller reports it
// in its own form. Throws Failure when the lock file cannot be set up.
void getProcessLock(const std::string& processName, bool block = false,
                    bool killRunning = false, int timeout = 300, bool quiet = false);

// The process id a pid file's content names: decimal digits, white space
// around them allowed, 1 to the largest pid. Anything else (0, a number
// beyond a pid, no number) throws Failure.
pid_t pidInFile(const std::string& content);

// A process that stays (the tunnel's watcher) gives the lock up while it
// waits, so that other runs may work, and takes it again before it acts.
// Both act on the lock getProcessLock took; retaking waits (interruptibly)
// while another run holds it, calling stillWaiting every 30 s of the wait.
void releaseProcessLock();
void retakeProcessLock(const std::string& processName, const std::function<void()>& stillWaiting = {});
