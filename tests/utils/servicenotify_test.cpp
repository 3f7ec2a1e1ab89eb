/*
 * Checks which notification socket a run accepts, what it sends there and that it leaves none
 * behind, using real Unix datagram sockets. The filter is called with the parent pid and user ids
 * as arguments, so its cases need neither root nor pid 1. The sending tests bind first, send, then
 * read back without blocking. The environment test works in a child, so the variable it sets never
 * reaches the other tests.
 */
#include "utils/servicenotify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/child.h"
#include "support/files.h"

namespace {

using testsupport::runInChild;
using testsupport::TempDir;

// A datagram socket of the test's own, standing in for the service manager's.
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        // An abstract name is written with a leading '@' but bound with a NUL in that place, and
        // it leaves no file behind.
        if (name[0] == '@') address.sun_path[0] = '\0';
        // The length counts the name's bytes and no terminator: in an abstract name every counted
        // byte belongs to the name, so passing sizeof address would bind a different one.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0)
            throw std::runtime_error("bind " + name);
    }
    ~ManagerSocket() { ::close(fd_); }

    // The next datagram, or "" when none is waiting.
    std::string received() {
        char buf[4096];
        // Without MSG_DONTWAIT an empty queue would block the test for good, and the checks for ""
        // rely on an empty queue.
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
    }

private:
    std::string name_;
    int fd_ = -1;
};

TEST(AcceptedNotifySocket, OnlyTheServiceManagersSocketForARootRun) {
    // A slash plus as many letters as sun_path has bytes, so one byte more than the field holds.
    const std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'a');
    struct Case {
        const char* value;
        pid_t parent;
        uid_t uid, euid;
        std::optional<std::string> accepted;
    } cases[] = {
        {"/run/systemd/notify", 1, 0, 0, "/run/systemd/notify"},
        {"@/org/freedesktop/systemd1/notify/42", 1, 0, 0, "@/org/freedesktop/systemd1/notify/42"},
        {nullptr, 1, 0, 0, std::nullopt},
        // A caller of sudo (the run's parent is sudo, not the manager) names no socket for root.
        {"/home/alice/sock", 1234, 0, 0, std::nullopt},
        {"/run/systemd/notify", 1, 1000, 0, std::nullopt},
        {"/run/systemd/notify", 1, 0, 1000, std::nullopt},
        {"relative/sock", 1, 0, 0, std::nullopt},
        {"", 1, 0, 0, std::nullopt},
        {"@", 1, 0, 0, std::nullopt},
        {tooLong.c_str(), 1, 0, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acceptedNotifySocket(c.value, c.parent, c.uid, c.euid), c.accepted)
            << (c.value ? c.value : "(unset)") << " parent " << c.parent;
}

TEST(SendNotification, OneDatagramToAPathOrAnAbstractName) {
    TempDir dir;
    // Abstract names are shared by the whole network namespace, so the pid keeps runs at the same
    // time apart.
    const std::string names[] = {dir / "notify", "@vsase-unit-notify-" + std::to_string(getpid())};
    for (const auto& name : names) {
        ManagerSocket manager(name);
        EXPECT_TRUE(sendNotification(name, "READY=1\nSTATUS=The tunnel to VC1 (Office): up, 0 repairs"));
        EXPECT_EQ(manager.received(), "READY=1\nSTATUS=The tunnel to VC1 (Office): up, 0 repairs") << name;
        EXPECT_TRUE(sendNotification(name, "STOPPING=1"));
        EXPECT_EQ(manager.received(), "STOPPING=1") << name;
        // Two sends, two reads and then nothing: neither call sent a second datagram.
        EXPECT_EQ(manager.received(), "") << name;
    }
}

TEST(SendNotification, FalseWhenNoSocketListens) {
    TempDir dir;
    EXPECT_FALSE(sendNotification(dir / "nobody", "READY=1"));
    EXPECT_FALSE(sendNotification("@vsase-unit-nobody-" + std::to_string(getpid()), "READY=1"));
    EXPECT_FALSE(sendNotification("", "READY=1"));
}

TEST(TakeServiceNotifySocket, LeavesNoSocketInTheEnvironmentAndNotifiesNothingOutsideAService) {
    // The test runner is not started by pid 1: the socket is dropped, and
    // no later program of the run could see it.
    TempDir dir;
    ManagerSocket manager(dir / "notify");
    const auto outcome = runInChild([&] {
        setenv("NOTIFY_SOCKET", (dir / "notify").c_str(), 1);
        takeServiceNotifySocket();
        notifyServiceManager("READY=1");
        // The status tells which check failed: 10 for the variable still set, 20 for notifying
        // still on, 30 for both.
        return (std::getenv("NOTIFY_SOCKET") == nullptr ? 0 : 10) + (notifiesServiceManager() ? 20 : 0);
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(manager.received(), "");
}

}  // namespace
