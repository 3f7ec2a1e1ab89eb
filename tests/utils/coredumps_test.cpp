#include "utils/coredumps.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child.h"

using namespace testsupport;

namespace {

TEST(DisableCoreDumps, NoCoreFileAndNoDumpableProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    ChildOutcome r = runInChild([] {
        // As an ordinary user, whose own /proc entries are normally its own.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(92);
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);  // a change of user clears the flag: set it as a plain start would
        struct stat before {};
        stat("/proc/self/fd", &before);
        disableCoreDumps();
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        struct stat after {};
        stat("/proc/self/fd", &after);
        tellParent("limit " + std::to_string(core.rlim_cur) + "/" + std::to_string(core.rlim_max) +
                   ", dumpable " + std::to_string(prctl(PR_GET_DUMPABLE)) + ", /proc/self owned by " +
                   std::to_string(before.st_uid) + " then " + std::to_string(after.st_uid));
    });
    EXPECT_EQ(r.out, "limit 0/0, dumpable 0, /proc/self owned by 65534 then 0\n");
}

}  // namespace
