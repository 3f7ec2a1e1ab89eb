#include "utils/netwatch.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support/child.h"

using testsupport::runInChild;

namespace {

using Bytes = std::vector<unsigned char>;

// One rtnetlink message of the type that says it is length bytes long
// (header included); its bytes are that length padded to 4, or only the
// first `bytes` of them when given.
Bytes message(unsigned short type, uint32_t length, size_t bytes = SIZE_MAX) {
    const size_t padded = (static_cast<size_t>(length) + 3) & ~static_cast<size_t>(3);
    Bytes data(std::min(bytes, padded), 0);
    nlmsghdr header{};
    header.nlmsg_len = length;
    header.nlmsg_type = type;
    std::memcpy(data.data(), &header, std::min(sizeof header, data.size()));
    return data;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(HoldsNetworkChange, WalksTheMessagesWithinTheBytesReceived) {
    const uint32_t header = sizeof(nlmsghdr);
    struct Case {
        const char* name;
        Bytes datagram;
        bool changed;
    } cases[] = {
        {"nothing", {}, false},
        {"a new route", message(RTM_NEWROUTE, header + 12), true},
        {"a neighbour only", message(RTM_NEWNEIGH, header + 12), false},
        {"a change after another message", message(NLMSG_NOOP, header) + message(RTM_DELADDR, header + 8), true},
        {"a last message without its padding", message(NLMSG_NOOP, header) + message(RTM_NEWLINK, header + 3, header + 3),
         true},
        {"a message longer than the datagram", message(RTM_NEWROUTE, header + 64, header + 8), false},
        {"a message shorter than its header", message(RTM_NEWROUTE, 4) + message(RTM_NEWROUTE, header), false},
        {"a change behind a message that runs past the end",
         message(NLMSG_NOOP, 1000, header) + message(RTM_NEWROUTE, header), false},
        {"a header cut short", Bytes(header - 1, 0xff), false},
        {"a length of 2^32 - 1", message(RTM_NEWROUTE, 0xffffffffu, header), false},
    };
    for (const auto& c : cases) {
        // On the heap and exactly as long as the datagram: a read past it is caught.
        const auto copy = std::make_unique<unsigned char[]>(c.datagram.size());
        std::copy(c.datagram.begin(), c.datagram.end(), copy.get());
        EXPECT_EQ(holdsNetworkChange(copy.get(), c.datagram.size()), c.changed) << c.name;
    }
}

// A forged datagram to the socket's own port: its last message's length,
// not a multiple of 4, once made the walk run on past the received bytes
// and over the end of the buffer.
TEST(NetworkNotices, OnlyTheKernelsMessagesCount) {
    if (geteuid() != 0) GTEST_SKIP() << "sending to another netlink socket and a network namespace need root";
    const auto outcome = runInChild([] {
        if (unshare(CLONE_NEWNET) != 0) return 97;
        NetworkNotices notices;
        sockaddr_nl own{};
        socklen_t length = sizeof own;
        if (getsockname(notices.fd(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return 96;
        const int sender = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = own.nl_pid;
        const uint32_t header = sizeof(nlmsghdr);
        const Bytes forged = message(RTM_NEWROUTE, header) + message(RTM_NEWLINK, 16383 - 2 * header, 16383 - 2 * header);
        if (sendto(sender, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(forged.size()))
            return 95;
        testsupport::tellParent(notices.drain() ? "forged counted" : "forged ignored");
        // A change the kernel tells of: the loopback link comes up.
        if (system("/usr/sbin/ip link set lo up") != 0) return 94;
        testsupport::tellParent(notices.drain() ? "kernel counted" : "kernel ignored");
        return 0;
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "forged ignored\nkernel counted\n");
}

}  // namespace
