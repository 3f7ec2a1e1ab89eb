// System accounts the ownership tests can hand files to.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace testsupport {

struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;  // of the group with the same name
};

// A system account other than root with a group of the same name, as the
// ownership convention needs (daemon:daemon on Debian).
inline std::optional<Account> accountWithOwnGroup() {
    std::optional<Account> found;
    setpwent();
    while (struct passwd* pw = getpwent()) {
        if (pw->pw_uid == 0) continue;
        std::string name = pw->pw_name;
        uid_t uid = pw->pw_uid;
        if (struct group* gr = getgrnam(name.c_str())) {
            found = Account{name, uid, gr->gr_gid};
            break;
        }
    }
    endpwent();
    return found;
}

}  // namespace testsupport
