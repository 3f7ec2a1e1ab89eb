#include "utils/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "utils/log.h"

namespace {

// /proc/PID/what, read through the open /proc directory; at most limit
// bytes. The scan below reads the short comm file of every process, with
// one read each.
std::string readProcFile(pid_t pid, const char* what, size_t limit = SIZE_MAX) {
    static const int procDir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string path = std::to_string(pid) + "/" + what;
    int fd = ::openat(procDir, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < limit && (n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()))) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

std::vector<pid_t> allProcesses() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (!name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    ::closedir(proc);
    return pids;
}

}  // namespace

std::vector<std::string> processArguments(pid_t pid) {
    const std::string text = readProcFile(pid, "cmdline");
    std::vector<std::string> args;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::vector<pid_t> processesNamed(const std::string& name, const std::string& argument) {
    std::vector<pid_t> found;
    for (pid_t pid : allProcesses()) {
        // comm holds at most 15 characters and a line feed
        if (readProcFile(pid, "comm", 16) != name + "\n") continue;
        const auto args = processArguments(pid);
        if (args.size() > 1 && std::find(args.begin() + 1, args.end(), argument) != args.end())
            found.push_back(pid);
    }
    return found;
}

void signalEach(const std::vector<pid_t>& pids, int sig) {
    for (pid_t pid : pids) {
        if (pid <= 0) continue;  // 0 and negative ids name groups, or every process
        LOG_DEBUG("Sending signal %s to process %s", sig, pid);
        ::kill(pid, sig);
    }
}
