// The single-instance lock.
#pragma once
#include <functional>
#include <string>

// Takes the single-instance lock for the life of the process: an abstract
// datagram socket named processName, and for root a lock on the root-only file
// "/run/" + processName + "/lock" (both close-on-exec, both freed by the kernel
// however the process ends). For root the file decides: a name bound by
// another user's process holds no root run off. When another instance holds
// the lock: prints "One instance of %s already running, %s ..." and throws
// EndOfRun{0} (block false), or waits (block true) up to timeout seconds, then
// throws EndOfRun{1}. quiet leaves the refusal unprinted: the caller reports it
// in its own form. Throws Failure when the lock file cannot be set up.
void getProcessLock(const std::string& processName, bool block = false,
                    bool killRunning = false, int timeout = 300, bool quiet = false);


// A process that stays (the tunnel's watcher) gives the lock up while it
// waits, so that other runs may work, and takes it again before it acts.
// Both act on the lock getProcessLock took; retaking waits (interruptibly)
// while another run holds it, calling stillWaiting every 30 s of the wait.
void releaseProcessLock();
void retakeProcessLock(const std::string& processName, const std::function<void()>& stillWaiting = {});
