// The watcher: after a connect with --watch that brought the tunnel up, the
// run stays, notices what breaks the tunnel (the daemon ending or restarting,
// a network change, a resume from suspend) and repairs it through the
// session's owners, without holding the single-instance lock between repairs.
#pragma once
#include <string>

#include "client/store/watchrecord.h"
#include "client/tunnel/tunnellog.h"
#include "client/watch/watchrepair.h"

class trelVPN;

class Watcher {
public:
    // The session of the connect, closed already: the watcher takes over its tunnel.
    explicit Watcher(trelVPN& session);
    // Stays and repairs the tunnel until interrupted; returns the process status.
    int watch();

private:
    void tearDown();
    void watchTunnel();
    void repair(WatchFault fault);
    bool attemptRepair(WatchFault fault, std::string& why);
    bool repairOnce(WatchFault fault);
    bool restartDaemonInPlace(WatchFault fault);
    void checkDeviceAgain();
    bool reconnect(bool punched);

    trelVPN& session;
    WatchState state;   // what the watcher publishes
    LogFollower log;    // OpenVPN's log, read from where the watching began
};
