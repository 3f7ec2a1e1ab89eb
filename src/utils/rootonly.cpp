/*
 * Walks an absolute path from "/" one component at a time, holding a descriptor for the directory
 * reached so far and opening the next name relative to it. Each component is checked through its
 * own descriptor before the walk goes on, so renaming or swapping entries meanwhile cannot change
 * what was checked.
 */
#include "utils/rootonly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// What keeps a component from being root's alone, or "" when nothing does.
std::string problemOf(int fd, bool directory) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::strerror(errno);
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return directory ? "not a directory" : "not a regular file";
    if (st.st_uid != 0) return "not owned by root";
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A root directory with mode 1777 passes and one with 0775 does not; for a file the sticky bit
    // excuses nothing.
    if (othersWrite && !(directory && (st.st_mode & S_ISVTX))) return "writable by others than root";
    return "";
}

}  // namespace

int openRootOnlyFile(const std::string& path, std::string& why) {
    if (path.empty() || path[0] != '/') {
        why = path + ": not an absolute path";
        return -1;
    }
    Fd dir{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    std::string walked = "/";
    if (std::string problem = dir.fd < 0 ? std::strerror(errno) : problemOf(dir.fd, true); !problem.empty()) {
        why = "/: " + problem;
        return -1;
    }
    size_t start = 1;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const bool last = slash == std::string::npos;
        start = last ? path.size() : slash + 1;
        // Doubled slashes and "." add no component: "/etc//./x" walks etc, then x. A ".." is
        // opened and checked like any other name.
        if (name.empty() || name == ".") {
            if (last) break;
            continue;
        }
        walked += (walked.back() == '/' ? "" : "/") + name;
        // O_PATH opens nothing for reading: a FIFO or a device is looked at, never opened.
        Fd next{::openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY))};
        if (next.fd < 0) {
            why = walked + ": " + (errno == ELOOP || errno == ENOTDIR ? "a link or not a directory" : std::strerror(errno));
            return -1;
        }
        if (std::string problem = problemOf(next.fd, !last); !problem.empty()) {
            why = walked + ": " + problem;
            return -1;
        }
        if (last) {
            // The checked inode itself, opened for reading through its descriptor.
            const std::string self = "/proc/self/fd/" + std::to_string(next.fd);
            int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) why = walked + ": " + std::strerror(errno);
            return fd;
        }
        // next now holds the directory just left and closes it at the end of this turn.
        std::swap(dir.fd, next.fd);
    }
    // Reached for "/" itself and for a path that ends in a slash or "/.".
    why = path + ": names a directory";
    return -1;
}
