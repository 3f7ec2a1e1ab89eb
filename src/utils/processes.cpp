#include "utils/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "utils/log.h"

namespace {

// Through syscall(): this C library's header declares the wrappers without C linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfdSignal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }

// Opened on first use and kept for the life of the process. If that open fails, the descriptor is
// -1 and the relative lookups made through it fail too, so callers get empty strings.
int procDirectory() {
    static const int procDir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return procDir;
}

// /proc/PID/what, read through the open /proc directory; at most limit
// bytes. The scan below reads the short comm file of every process, with
// one read each.
std::string readProcFile(pid_t pid, const char* what, size_t limit = SIZE_MAX) {
    const std::string path = std::to_string(pid) + "/" + what;
    int fd = ::openat(procDirectory(), path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < limit && (n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()))) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

std::string executableOf(pid_t pid) {
    const std::string path = std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(procDirectory(), path.c_str(), target, sizeof target);
    // readlinkat adds no terminating NUL and cuts a long target silently, so a completely filled
    // buffer is taken as cut off and gives "".
    return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, static_cast<size_t>(n)) : "";
}

// The real and effective uid from the "Uid:" line of /proc/PID/status.
void readUids(pid_t pid, ProcessFacts& facts) {
    std::istringstream lines(readProcFile(pid, "status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        unsigned long real = 0, effective = 0;
        // "Uid: 1000 0 0 0" gives real 1000 and effective 0. Both are stored or neither: otherwise
        // the fields keep their initial -1.
        if (ids >> real >> effective) {
            facts.realUid = static_cast<uid_t>(real);
            facts.effectiveUid = static_cast<uid_t>(effective);
        }
        return;
    }
}

std::vector<pid_t> allProcesses() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        // At most nine digits, so the largest value, 999999999, still fits the int that atoi
        // returns.
        if (!name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    ::closedir(proc);
    return pids;
}

}  // namespace

HeldProcess::HeldProcess(pid_t pid) : pid_(pid) {
    // 0 and negative ids name groups or every process: they are never held.
    if (pid > 0) fd_ = pidfdOpen(pid);
}

HeldProcess::~HeldProcess() {
    if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, so only one object closes it; the source keeps its pid but
// holds nothing.
HeldProcess::HeldProcess(HeldProcess&& other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.fd_ = -1; }

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        pid_ = other.pid_;
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Signal 0 delivers nothing: the kernel only makes the checks it would make for a real signal.
bool HeldProcess::alive() const { return fd_ >= 0 && pidfdSignal(fd_, 0); }

bool HeldProcess::signal(int sig) const {
    if (fd_ < 0) return false;
    LOG_DEBUG("Sending signal %s to process %s", sig, pid_);
    return pidfdSignal(fd_, sig);
}

std::vector<std::string> processArguments(pid_t pid) {
    const std::string text = readProcFile(pid, "cmdline");
    std::vector<std::string> args;
    // Each argument ends with a NUL: "sleep", NUL, "5", NUL gives two entries, and the last NUL
    // opens no third. An empty argument in between is kept as "", so positions stay right.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// "/usr/bin/foo (deleted)" equals "/usr/bin/foo". Two empty paths do not match, so two unreadable
// executables are not taken for the same program.
bool sameProgramFile(const std::string& a, const std::string& b) {
    const auto name = [](const std::string& file) {
        static const std::string mark = " (deleted)";
        const bool marked = file.size() > mark.size() && file.compare(file.size() - mark.size(), mark.size(), mark) == 0;
        return marked ? file.substr(0, file.size() - mark.size()) : file;
    };
    const std::string program = name(a);
    return !program.empty() && program[0] == '/' && program == name(b);
}

std::optional<unsigned long long> statStartTime(const std::string& statText) {
    const size_t close = statText.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(statText.substr(close + 1));
    std::string field;
    // Field 3 (the state) follows the name; field 22 is the 20th from there.
    for (int i = 3; i < 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    if (!(fields >> field) || field.empty() || field.size() > 20 ||
        field.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    const unsigned long long ticks = std::strtoull(field.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return ticks;
}

std::string bootId() {
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return "";
    std::string id(buf, static_cast<size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

std::string ownExecutable() { return executableOf(::getpid()); }

ProcessFacts processFacts(const HeldProcess& process) {
    ProcessFacts facts;
    facts.pid = process.pid();
    if (!process.alive()) return facts;
    readUids(facts.pid, facts);
    facts.executable = executableOf(facts.pid);
    facts.arguments = processArguments(facts.pid);
    facts.startTime = statStartTime(readProcFile(facts.pid, "stat")).value_or(0);
    // Read while held and alive after: the id was not reused in between.
    if (!process.alive()) {
        ProcessFacts ended;
        ended.pid = facts.pid;
        return ended;
    }
    return facts;
}

std::vector<FoundProcess> processesNamed(const std::string& name,
                                         const std::function<bool(const ProcessFacts&)>& wanted) {
    std::vector<FoundProcess> found;
    for (pid_t pid : allProcesses()) {
        // comm holds at most 15 characters and a line feed
        if (readProcFile(pid, "comm", 16) != name + "\n") continue;
        HeldProcess process(pid);
        ProcessFacts facts = processFacts(process);
        // Empty arguments mean the process ended or has no command line, as with kernel threads;
        // the predicate is not asked about those.
        if (!facts.arguments.empty() && wanted(facts)) found.push_back({std::move(process), std::move(facts)});
    }
    return found;
}
