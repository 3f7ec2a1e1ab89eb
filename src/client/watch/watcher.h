// The watcher: after a connect with --watch that brought the tunnel up, the
// run stays, notices what breaks the tunnel (the daemon ending or restarting,
// a network change, a resume from suspend, a path that receives nothing) and
// repairs it through the session's owners, without holding the
// single-instance lock between repairs. One watcher per machine: its record
// (client/store/watchrecord.h) refuses any other connect while it lives.
#pragma once
#include <memory>
#include <string>

#include "client/store/watchrecord.h"
#include "client/tunnel/tunnellog.h"
#include "client/watch/watchrepair.h"
#include "utils/netwatch.h"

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
    bool reconnect();
    bool waitForNotice(double seconds);
    Liveness freshLiveness() const;

    trelVPN& session;
    WatchState state;   // what the watcher publishes
    LogFollower log;    // OpenVPN's log, read from where the watching began
    RepairPace pace;
    std::unique_ptr<NetworkNotices> notices;
    // The path of the tunnel as it last came up: a repair's every attempt
    // takes it, whatever a failed attempt left in the profile.
    bool punched = false;
};
