// What a long-running process waits on without polling: the kernel's
// notices of network changes, the end of a process, and a suspend.
#pragma once
#include <sys/types.h>

// A routing socket subscribed to changes of IPv4 routes, IPv4 addresses and
// links. Its descriptor becomes readable when one arrives.
class NetworkNotices {
public:
    NetworkNotices();  // throws Failure when the socket cannot be opened
    ~NetworkNotices();
    NetworkNotices(const NetworkNotices&) = delete;
    NetworkNotices& operator=(const NetworkNotices&) = delete;
    int fd() const { return fd_; }
    // Reads every pending notice; true when one of them was a change of a
    // route, an address or a link (an overrun counts as a change).
    bool drain();

private:
    int fd_ = -1;
};

// A descriptor that refers to the process itself, not to its number, so a
// signal never reaches a process that took the number over. Readable once the
// process has ended. -1 when the process is gone.
int openProcessHandle(pid_t pid);
// Sends sig through such a descriptor; false when the process has ended.
bool signalProcessHandle(int handle, int sig);
// Waits up to seconds for the process to end; true when it did.
bool waitProcessHandle(int handle, double seconds);

// Seconds the machine spent suspended since boot: the boot clock counts the
// suspend, the monotonic clock does not.
double suspendedSeconds();
