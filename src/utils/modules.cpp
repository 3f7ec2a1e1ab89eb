#include "utils/modules.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "utils/failure.h"
#include "utils/log.h"

namespace {

std::string runningExecutable() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw Failure("Cannot find the running program: /proc/self/exe is unreadable");
    return std::string(path, static_cast<size_t>(n));
}

// installedDir for the installed program, the executable's own directory
// for any other copy.
std::string ownDirectory(const char* installedDir) {
    const std::string exe = runningExecutable();
    if (exe == VORLAN_INSTALLED_PROGRAM) return installedDir;
    return exe.substr(0, exe.rfind('/'));
}

}  // namespace

std::string moduleDirectory() { return ownDirectory(VORLAN_MODULE_DIR); }

std::string helperDirectory() { return ownDirectory(VORLAN_HELPER_DIR); }

void* moduleSymbol(const std::string& fileName, const char* symbol) {
    const std::string path = moduleDirectory() + "/" + fileName;
    // An absolute path: the loader searches nothing. Never closed, so the
    // libraries it brings stay loaded for the rest of the run.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) throw Failure(std::string("Cannot load the program module ") + path + ": " + dlerror());
    void* entry = dlsym(module, symbol);
    if (!entry) throw Failure("The program module " + path + " lacks " + symbol);
    LOG_DEBUG("loaded the program module %s", path);
    return entry;
}
