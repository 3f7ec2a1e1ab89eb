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

}  // namespace

std::string moduleDirectory() {
    const std::string exe = runningExecutable();
    if (exe == VORLAN_INSTALLED_PROGRAM) return VORLAN_MODULE_DIR;
    return exe.substr(0, exe.rfind('/'));
}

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
