// The record of a connect that runs now: a connect holds the single-instance
// lock for its whole run, and names itself in a root-only file beside the
// lock, so that a status asked meanwhile can say "connecting" instead of
// being refused (and knows to leave the connect's daemon alone).
#pragma once
#include <optional>
#include <sys/types.h>

// Publishes this process as the running connect for the object's life.
// Made only once the lock is held; a failure to write is logged, not fatal.
class ConnectRecord {
public:
    ConnectRecord();
    ~ConnectRecord();
    ConnectRecord(const ConnectRecord&) = delete;
    ConnectRecord& operator=(const ConnectRecord&) = delete;

private:
    bool published_ = false;
};

// The connect that runs now, from its record: only a live process of root's
// running this very program counts (a record left by a killed run names a
// process number that may be anyone's by now).
std::optional<pid_t> runningConnect();
