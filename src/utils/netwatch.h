// What a long-running process waits on without polling: the kernel's
// notices of network changes, and the time spent suspended.
#pragma once
#include <cstddef>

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
    // route, an address or a link (an overrun counts as a change). Only
    // messages the kernel sent count.
    bool drain();

private:
    int fd_ = -1;
};

// Whether the rtnetlink datagram of size bytes holds a change of a route, an
// address or a link. The walk stays within the bytes given: a message whose
// length is shorter than its header or runs past the end ends it.
bool holdsNetworkChange(const void* datagram, size_t size);

// Seconds the machine spent suspended since boot: the boot clock counts the
// suspend, the monotonic clock does not.
double suspendedSeconds();
