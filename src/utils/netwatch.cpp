/*
 * Subscribes to the kernel's routing notices and boils them down to one yes or no, and works out
 * suspended time from two clocks. The constructor opens and binds the socket; its owner waits for
 * fd() to become readable and then calls drain. That empties the queue and hands each datagram
 * from the kernel to holdsNetworkChange, which walks the messages inside. What exactly changed is
 * not kept, so a caller has to look up the new state itself.
 */
#include "utils/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "utils/failure.h"

namespace {

double clockSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool isChange(unsigned short type) {
    switch (type) {
        case RTM_NEWROUTE: case RTM_DELROUTE: case RTM_NEWADDR: case RTM_DELADDR:
        case RTM_NEWLINK: case RTM_DELLINK:
            return true;
        default:
            return false;
    }
}

}  // namespace

NetworkNotices::NetworkNotices() {
    // Nonblocking mode is what lets drain end: on an empty queue recvfrom fails at once instead of
    // waiting.
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) throw Failure(std::string("Cannot open a routing socket: ") + std::strerror(errno));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first because close may overwrite errno. The close is needed here since no
        // destructor runs for an object whose constructor throws.
        const int err = errno;
        ::close(fd_);
        throw Failure(std::string("Cannot listen for network changes: ") + std::strerror(err));
    }
}

NetworkNotices::~NetworkNotices() {
    if (fd_ >= 0) ::close(fd_);
}

bool NetworkNotices::drain() {
    bool changed = false;
    char buffer[16384];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel dropped notices it could not queue: something changed.
            if (errno == ENOBUFS) changed = true;
            // An overrun is reported once, and notices may still be queued behind it, so reading
            // goes on.
            if (errno == ENOBUFS) continue;
            // The usual way out, with EAGAIN once the queue is empty; any other error also ends
            // the loop and keeps what was found so far.
            return changed;
        }
        if (n == 0) return changed;
        // Only the kernel (port 0) tells of changes; a process with
        // CAP_NET_ADMIN may send to this socket too.
        if (fromLength != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        if (holdsNetworkChange(buffer, static_cast<size_t>(n))) changed = true;
    }
}

bool holdsNetworkChange(const void* datagram, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(datagram);
    bool changed = false;
    for (size_t at = 0; size - at >= sizeof(nlmsghdr);) {
        nlmsghdr header;
        std::memcpy(&header, bytes + at, sizeof header);  // the datagram need not be aligned
        const size_t length = header.nlmsg_len;
        if (length < sizeof header || length > size - at) break;
        if (isChange(header.nlmsg_type)) changed = true;
        // Messages start on 4-byte boundaries; the last one's padding may be missing.
        const size_t next = (length + NLMSG_ALIGNTO - 1) & ~static_cast<size_t>(NLMSG_ALIGNTO - 1);
        // Stops before at could pass size, where size - at would wrap round to a huge number. With
        // 29 bytes left and a message of 29, next is 32 and the walk ends.
        if (next >= size - at) break;
        at += next;
    }
    return changed;
}

// A boot clock of 5000 s against a monotonic 4400 s means 600 s suspended. The clocks are read one
// after the other, so the result can be off by a tiny amount, even below zero.
double suspendedSeconds() { return clockSeconds(CLOCK_BOOTTIME) - clockSeconds(CLOCK_MONOTONIC); }
