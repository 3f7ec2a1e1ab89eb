// The tunnel's OpenVPN daemon: its profile, its start and the watch of it,
// its stop, and what the start-up found of it. TunnelDaemon is the only code
// that starts and stops the daemon and holds its state.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "client/tunnel/tunnellog.h"
#include "client/tunnel/tunnelstate.h"
#include "utils/processes.h"

using json = nlohmann::ordered_json;

class Spinner;

class TunnelDaemon {
public:
    // Start-up: the daemons found and whether the trelvpn device has an address.
    void probe();
    // The tunnel of the start-up is up.
    bool active() const { return active_; }
    // A disconnect announced it: later teardowns have nothing to announce.
    void forgetActive() { active_ = false; }
    // The last start came up and no stop followed.
    bool up() const { return up_; }
    // Validates the gateway's tunnel parameters (a refused device ends the run
    // with status 1) and writes the profile; a watched one ignores a pushed
    // "inactive" (WATCHED_PROFILE_LINES).
    void writeProfile(const json& vpnConfig, const std::string& connectToStr, const std::string& mac,
                      bool watched = false);
    const std::string& profileFile() const { return ovpnConfigFile; }
    // Starts OpenVPN on the profile and polls it; true when the tunnel came up.
    // Ends the run with status 1 on an authentication failure or without the
    // openvpn package.
    bool start(bool direct, const std::string& connectToStr, Spinner& spinner);
    // Ends every daemon of the tunnel and takes back the DNS settings a killed
    // daemon left; up() becomes false.
    void stop();
    // What the watcher does with the daemons running now on this profile
    // (another profile's daemon is not its tunnel), whichever start made them:
    // ends them (SIGTERM) and leaves the DNS settings to their own down script;
    void endDaemons() const;
    // asks them to restart their connection (SIGUSR1);
    void restartConnection() const;
    // whether one runs;
    bool daemonRuns() const;
    // holds the first, so that its number cannot change hands while waited on
    // (holds nothing when none runs);
    HeldProcess hold() const;
    // waits up to limit seconds for all of them to end.
    void waitEnded(double limit) const;
    // The running tunnel as the start-up's daemons show it.
    TunnelState state() const;

private:
    void validateTunnelParameters(const json& vpnConfig, const std::string& connectToStr) const;
    void forgetDns();
    // The daemons of this run's profile; a run that wrote none (a disconnect,
    // a clear) has every daemon of the tunnel as its own, as its stop ends them all.
    std::vector<pid_t> ownDaemonPids() const;

    std::vector<pid_t> trelVPNPid;  // the daemons the start-up found
    bool active_ = false;
    bool up_ = false;
    std::string ovpnConfigFile;
};

// The profile of the running daemon, or what is not known of it and why; on
// one line, whatever the process's command line holds.
std::string daemonProfileText(const TunnelState& state);

// OpenVPN's log as one start of the daemon reads it. Made before the daemon
// starts, it reads only what was written since (through a LogFollower): an
// earlier process's markers must not be read as this start's outcome.
class StartLog {
public:
    explicit StartLog(const std::string& path);
    // Reads the lines written since the last read; gives the verdict of every
    // line read since the start (logVerdict), so that a verdict read once
    // stays for the polls that follow.
    LogVerdict readOn();
    // The first 64 KiB of what was read, line feeds included: the pushed
    // options come before the completion, and the DNS settings are read
    // from them.
    const std::string& head() const { return head_; }
    // The last line read (why a daemon gave up), absent when none was.
    const std::optional<std::string>& lastLine() const { return last_; }

private:
    LogFollower log_;
    LogVerdict verdict_ = LogVerdict::None;
    std::string head_;
    std::optional<std::string> last_;
};

// What one poll of a start decides.
enum class StartPoll { Wait, AuthFailed, Stopped, Up, DaemonEnded, TimedOut };

// What a poll looks at, each asked only when the decision needs it: the
// verdict of the log since the start, whether the tunnel device exists, whether
// a daemon of the tunnel runs, and the verdict of the log read again after a
// look that found no daemon (it may have written its last line meanwhile).
struct StartPollLook {
    std::function<LogVerdict()> logVerdict;
    std::function<bool()> deviceExists;
    std::function<bool()> daemonRuns;
    std::function<LogVerdict()> logVerdictAgain;
};

// The polls of a start, ten a second for 15 s.
constexpr int START_POLLS = 150;

// The decision of poll number poll (0 the first). The log decides first, the
// authentication failure before all; the device and the daemons are looked
// at on whole-second polls only. A daemon found gone with a verdict in the
// log read again leaves the verdict to the next poll. The last poll that
// decides nothing times the start out.
StartPoll startPoll(int poll, const StartPollLook& look);
