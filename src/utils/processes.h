// Processes found by reading /proc, held and signalled through pidfds.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// What /proc shows of a process. Every value but pid is hostile: the process
// may belong to anyone and has chosen its own arguments.
struct ProcessFacts {
    pid_t pid = 0;
    uid_t realUid = static_cast<uid_t>(-1);
    uid_t effectiveUid = static_cast<uid_t>(-1);
    std::string executable;              // the target of /proc/PID/exe; "" when unreadable
    std::vector<std::string> arguments;  // the argument vector, the program's name first
    // When the process started, in clock ticks since boot (/proc/PID/stat,
    // field 22): with the boot, what tells a process from a later one that
    // got the same number. 0 when unreadable.
    unsigned long long startTime = 0;
};

// A process held through a pidfd. A process id may be reused as soon as its
// process has been reaped; a pidfd names one process for its whole life, so
// a signal sent through it reaches that process or none.
class HeldProcess {
public:
    explicit HeldProcess(pid_t pid);  // holds nothing when the process has ended
    ~HeldProcess();
    HeldProcess(HeldProcess&& other) noexcept;
    HeldProcess& operator=(HeldProcess&& other) noexcept;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True while the held process exists (not yet reaped).
    bool alive() const;
    // Sends sig to the held process; false when it has ended or the signal
    // could not be sent.
    bool signal(int sig) const;
    // The pidfd itself (-1 when nothing is held): readable once the process has ended.
    int fd() const { return fd_; }

private:
    pid_t pid_;
    int fd_ = -1;
};

struct FoundProcess {
    HeldProcess process;
    ProcessFacts facts;
};

// The processes whose name (the kernel's short name, from the file they run)
// is name and whose facts wanted accepts. Each is held before its facts are
// read and still alive after: the facts are its own, not a predecessor's
// under the same id.
std::vector<FoundProcess> processesNamed(const std::string& name,
                                         const std::function<bool(const ProcessFacts&)>& wanted);

// The facts of the process held: empty arguments when it has ended meanwhile.
ProcessFacts processFacts(const HeldProcess& process);

// Whether two program files (targets of /proc/PID/exe) are the same file
// name: a file since replaced or removed, as by an upgrade, still counts,
// though the kernel marks it " (deleted)". Only an absolute path names a program.
bool sameProgramFile(const std::string& a, const std::string& b);

// The file this program runs from (the target of /proc/self/exe), "" when unreadable.
std::string ownExecutable();

// The start time (field 22) of a /proc/PID/stat text; nothing when the text
// is not such a line. The command name (field 2) may hold blanks and
// parentheses: the fields are counted after its last ")".
std::optional<unsigned long long> statStartTime(const std::string& statText);

// The kernel's identifier of this boot (/proc/sys/kernel/random/boot_id),
// "" when unreadable.
std::string bootId();

// The argument vector of a process; empty when it has ended or cannot be read.
std::vector<std::string> processArguments(pid_t pid);
