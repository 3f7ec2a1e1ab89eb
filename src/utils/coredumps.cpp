/*
 * Lowers the core size limit to 0, then clears the dumpable flag.
 */
#include "utils/coredumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

void disableCoreDumps() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
