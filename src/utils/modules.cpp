#include "utils/modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "utils/console.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/modules/interface.h"
#include "utils/rootonly.h"

const char* const CRYPTO_MODULE = "vorlan-sase-crypto.so";
const char* const HTTPS_MODULE = "vorlan-sase-https.so";
const char* const ICE_MODULE = "vorlan-sase-ice.so";

namespace {

// The descriptors openModuleFile opened ahead of their module's first use.
std::map<std::string, int>& openedModules() {
    static std::map<std::string, int> opened;
    return opened;
}

std::string runningExecutable() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw Failure("Cannot find the running program: /proc/self/exe is unreadable");
    return std::string(path, static_cast<size_t>(n));
}

// The one line the user sees about a module the run will not use; the run ends.
[[noreturn]] void refuse(const std::string& line) {
    print(line);
    LOG_ERROR(line);
    throw EndOfRun{1};
}

// A file of the program (what names it: "program module", "up/down script"),
// opened without following links. For root it must also be a file only root
// can change, in a directory tree only root can change.
int openProgramFile(const std::string& path, const std::string& what) {
    if (geteuid() != 0) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw Failure("Cannot open the " + what + " " + path + ": " + std::strerror(errno));
        return fd;
    }
    std::string why;
    int fd = openRootOnlyFile(path, why);
    if (fd < 0) {
        if (why.find(": No such file or directory") != std::string::npos)
            throw Failure("Cannot open the " + what + " " + path + ": " + why);
        refuse("Refusing the " + what + " " + path + ": " + why + " (the " + what.substr(what.rfind(' ') + 1) +
               " and every directory above it must be root's and writable by no one else).");
    }
    return fd;
}

// installedDir for the installed program and for any copy or link of the
// program outside its build tree, wherever it lies; a program of the build
// tree it was built in uses its own directory, where the build puts its files.
std::string ownDirectory(const char* installedDir) {
    const std::string exe = runningExecutable();
    const std::string tree = VORLAN_BUILD_TREE "/";
    if (exe.compare(0, tree.size(), tree) == 0) return exe.substr(0, exe.rfind('/'));
    return installedDir;
}

}  // namespace

std::string moduleDirectory() { return ownDirectory(VORLAN_MODULE_DIR); }

std::string helperDirectory() { return ownDirectory(VORLAN_HELPER_DIR); }

std::string helperProgram(const std::string& fileName) {
    const std::string path = helperDirectory() + "/" + fileName;
    // Checked through the descriptor the checks opened: the file found safe
    // is the file whose mode is read.
    const int fd = openProgramFile(path, "up/down script");
    struct stat st {};
    const bool runnable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
    ::close(fd);
    if (!runnable) refuse("Refusing the up/down script " + path + ": it is not a program its owner may run.");
    return path;
}

void* moduleSymbol(const std::string& fileName, const char* symbol) {
    const std::string path = moduleDirectory() + "/" + fileName;
    // The checked file itself is loaded, through its descriptor: nothing can
    // be swapped in between. Neither the module nor its descriptor is ever
    // closed: the libraries it brings stay loaded for the rest of the run, and
    // the loader knows a module by its name, so no later module may come
    // through the same descriptor number.
    const auto opened = openedModules().find(fileName);
    const int fd = opened != openedModules().end() ? opened->second : openProgramFile(path, "program module");
    void* module = dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) throw Failure(std::string("Cannot load the program module ") + path + ": " + dlerror());
    const auto* version = static_cast<const char*>(dlsym(module, VS_MODULE_INTERFACE_SYMBOL));
    if (!version || std::strcmp(version, VS_MODULE_INTERFACE_TEXT) != 0)
        refuse("The program module " + path + " is of another version than this program (installed while it ran?); "
               "run the program again.");
    void* entry = dlsym(module, symbol);
    if (!entry) throw Failure("The program module " + path + " lacks " + symbol);
    LOG_DEBUG("loaded the program module %s", path);
    return entry;
}

void openModuleFile(const std::string& fileName) {
    if (openedModules().count(fileName)) return;
    openedModules()[fileName] = openProgramFile(moduleDirectory() + "/" + fileName, "program module");
}
