/*
 * Keeps the service manager's socket name for the whole run and sends it datagrams.
 * takeServiceNotifySocket has to come first: until it has accepted a name, takenSocket is empty
 * and notifyServiceManager returns without doing anything. sendNotification uses none of that
 * state and opens a new socket for each message.
 */
#include "utils/servicenotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/log.h"

namespace {

std::optional<std::string> takenSocket;

}  // namespace

std::optional<std::string> acceptedNotifySocket(const char* value, pid_t parent, uid_t uid, uid_t euid) {
    if (!value || parent != 1 || uid != 0 || euid != 0) return std::nullopt;
    const std::string name = value;
    if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return std::nullopt;
    if (name.size() >= sizeof(sockaddr_un::sun_path) || name.find('\0') != std::string::npos) return std::nullopt;
    return name;
}

void takeServiceNotifySocket() {
    takenSocket = acceptedNotifySocket(std::getenv("NOTIFY_SOCKET"), getppid(), getuid(), geteuid());
    // Removed even when the value was refused, so no child process inherits it.
    unsetenv("NOTIFY_SOCKET");
}

bool notifiesServiceManager() { return takenSocket.has_value(); }

bool sendNotification(const std::string& socketName, const std::string& message) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketName.size() < 2 || socketName.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketName.data(), socketName.size());
    // An abstract name begins with a NUL byte in place of the "@".
    if (socketName[0] == '@') address.sun_path[0] = '\0';
    // Counts only the bytes of the name: an abstract name is delimited by this length, and the
    // zeros after it would become part of it. "@ab" adds 3.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
    // close may change errno, which notifyServiceManager puts into its warning.
    const int error = errno;
    ::close(fd);
    errno = error;
    return sent == static_cast<ssize_t>(message.size());
}

void notifyServiceManager(const std::string& message) {
    if (!takenSocket) return;
    if (!sendNotification(*takenSocket, message))
        LOG_WARNING("Could not notify the service manager: %s", std::strerror(errno));
    else
        LOG_DEBUG("Notified the service manager: %s", message);
}
