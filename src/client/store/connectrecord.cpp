#include "client/store/connectrecord.h"

#include <unistd.h>

#include <string>

#include "utils/failure.h"
#include "utils/log.h"
#include "utils/processes.h"
#include "utils/safefile.h"
#include "utils/user.h"

namespace {

// Beside the lock file, in the directory the lock made root's alone.
std::string recordFile() { return "/run/" + PROGRAM_NAME + "/connect"; }

}  // namespace

ConnectRecord::ConnectRecord() {
    // An unprivileged run is refused at start-up and has no lock directory.
    if (geteuid() != 0) return;
    published_ = true;
    try {
        safeWriteFile(recordFile(), std::to_string(getpid()) + "\n", 0600);
    } catch (const Failure& e) {
        LOG_WARNING("The connect is not published for a status: %s", e.what());
    }
}

ConnectRecord::~ConnectRecord() {
    if (!published_) return;
    try {
        safeRemove(recordFile());
    } catch (const Failure&) {
    }
}

std::optional<pid_t> runningConnect() {
    std::string text;
    try {
        text = safeReadFile(recordFile());
    } catch (const Failure&) {
        return std::nullopt;
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const HeldProcess process(static_cast<pid_t>(std::stol(text)));
    const ProcessFacts facts = processFacts(process);
    const bool connect = process.pid() != getpid() && facts.realUid == 0 && facts.effectiveUid == 0 &&
                         sameProgramFile(facts.executable, ownExecutable());
    if (!connect) return std::nullopt;
    return process.pid();
}
