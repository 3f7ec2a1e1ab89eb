// Notifications to the service manager that started this run as a service
// of Type=notify: READY once the service is up, STATUS with what it does,
// STOPPING on its way down. The datagram protocol of NOTIFY_SOCKET, spoken
// directly, so that no library of the service manager is loaded.
#pragma once
#include <optional>
#include <string>
#include <sys/types.h>

// The socket name to notify, from the value of NOTIFY_SOCKET: only for a run
// as root (effective and real uid 0) whose parent is the system's service
// manager (pid 1), and only an absolute path or an abstract name ("@...")
// that fits a Unix socket address. Anything else is nothing: a caller of
// sudo must not make root send datagrams to a socket of the caller's choice.
std::optional<std::string> acceptedNotifySocket(const char* value, pid_t parent, uid_t uid, uid_t euid);

// Takes NOTIFY_SOCKET out of the environment, before the root environment
// is rebuilt and before any program starts (OpenVPN would notify the
// manager itself, as if it were the service), and keeps it for
// notifyServiceManager when acceptedNotifySocket accepts it.
void takeServiceNotifySocket();

// Whether this run was started as a service that wants notifications.
bool notifiesServiceManager();

// Sends message as one datagram to the socket named socketName (a path, or
// "@" and an abstract name). False when it could not be sent.
bool sendNotification(const std::string& socketName, const std::string& message);

// Sends message ("READY=1\nSTATUS=...") to the socket taken at start, if
// any; a failure to send is logged and changes nothing else.
void notifyServiceManager(const std::string& message);
