/*
 * Turns the kernel's routing notices into a yes or no answer. The constructor subscribes a
 * non-blocking netlink socket; a caller waits until fd() is readable, then calls drain, which
 * empties the queue and tells whether anything relevant changed.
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
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) throw Failure(std::string("Cannot open a routing socket: ") + std::strerror(errno));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved because close may overwrite errno. The socket is closed here since a constructor
        // that throws never gets its destructor run.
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
    // Aligned because the bytes are read in place as nlmsghdr.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel dropped notices it could not queue: something changed.
            if (errno == ENOBUFS) changed = true;
            // Notices queued before the overrun may still be waiting, so reading goes on until
            // recv reports an empty queue.
            if (errno == ENOBUFS) continue;
            return changed;
        }
        if (n == 0) return changed;
        auto len = static_cast<unsigned>(n);
        // One read can hold several messages; NLMSG_NEXT also lowers len, which ends the loop.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len))
            if (isChange(h->nlmsg_type)) changed = true;
    }
}

// With 5000 s on the boot clock and 4400 s on the monotonic one, the result is 600. The clocks are
// read one after the other, so tiny differences between calls mean nothing.
double suspendedSeconds() { return clockSeconds(CLOCK_BOOTTIME) - clockSeconds(CLOCK_MONOTONIC); }
