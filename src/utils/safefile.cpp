/*
 * Acts on files in a tree another user may be changing, by holding directory descriptors instead
 * of trusting a path twice. openParent walks to the directory holding the last component, then
 * openDirAt or openFileAt opens that name relative to it, and the public functions change, write
 * or remove through the descriptor. Below USER_HOME the walk refuses links at every step;
 * elsewhere the parent is opened in one call that follows them. Helpers report failure as -1 or an
 * empty Fd with errno set, which the public functions turn into a Failure, so errno must survive
 * any cleanup in between.
 */
#include "utils/safefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "utils/failure.h"
#include "utils/user.h"

namespace {

// Sole owner of one descriptor, closed on destruction; -1 means empty. Declaring the moves rules
// out copies, so two objects cannot close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it: functions that return a plain int end with this,
    // and from then on their caller must close it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            // Destructors run between a failed call and the caller's look at errno. openFileAt,
            // for one, sets EMLINK and returns while its Fd closes; a failing close must not
            // replace that code.
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// ELOOP, EMLINK and EINVAL are the codes refusal hands out, so they get its meaning here instead
// of the system's more general text.
std::string reason(int err) {
    switch (err) {
        case ELOOP: return "it is a symbolic link";
        case EMLINK: return "it has more than one hard link";
        case EINVAL: return "it is not a regular file";
        default: return std::strerror(err);
    }
}

[[noreturn]] void fail(const std::string& action, const std::string& path, int err) {
    throw Failure("Cannot " + action + " " + path + ": " + reason(err));
}

// Keeps a lone "/" and turns "/a/b//" into "/a/b", so that openParent finds a real name after the
// last slash.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// "a//./b/" gives "a" and "b". A ".." is kept in the list on purpose, so that openDirAt sees it
// and refuses instead of the path being quietly rewritten.
std::vector<std::string> components(const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string part = relative.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Only the tree the invoking user controls needs to be link-free; system
// links above it (or elsewhere, like /var/run) belong to root and are trusted.
bool underHome(const std::string& path) {
    // The added slash makes this a match on whole components: with home "/home/ann", "/home/ann/x"
    // is below it, but "/home/anna/x" and "/home/ann" itself are not.
    return !USER_HOME.empty() && path.rfind(USER_HOME + "/", 0) == 0;
}

// A failed O_NOFOLLOW|O_DIRECTORY open of a link says ENOTDIR; say ELOOP so the
// message names the real problem.
void explainNotDirectory(int dirfd, const std::string& name) {
    // The answer is left in errno, which is set last because fstatat may change it.
    struct stat st {};
    bool isLink = fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    errno = isLink ? ELOOP : ENOTDIR;
}

// name must be a single component: O_NOFOLLOW guards only the last one, so a link in the middle of
// a longer path would be followed.
int openDirAt(int dirfd, const std::string& name, int flags) {
    if (name == "..") {
        errno = EINVAL;  // would climb out of the checked tree
        return -1;
    }
    int fd = ::openat(dirfd, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) explainNotDirectory(dirfd, name);
    return fd;
}

int openOrMakeDirAt(int dirfd, const std::string& name, bool create, int flags = O_PATH) {
    int fd = openDirAt(dirfd, name, flags);
    if (fd >= 0 || errno != ENOENT || !create) return fd;
    // EEXIST is accepted because someone else may have made the entry since the first open.
    // Whatever is there now still has to pass the second openDirAt, so a link or a file is
    // refused.
    if (::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return openDirAt(dirfd, name, flags);
}

// mkdir -p for paths outside the home, where links are the system's own.
void makeDirsPlain(const std::string& path) {
    // For "/a/b/c" the loop makes "/a" and "/a/b", and the call after it "/a/b/c". Results in the
    // loop are ignored: most parents exist already, and one that could not be made shows up as the
    // failure of the last mkdir.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("create directory", path, errno);
    struct stat st {};
    // EEXIST may also stand for a plain file, hence the type check. stat follows links, so a link
    // to a directory is accepted here.
    if (::stat(path.c_str(), &st) != 0) fail("create directory", path, errno);
    if (!S_ISDIR(st.st_mode)) fail("create directory", path, ENOTDIR);
}

Fd openHomeRoot(bool create) {
    // realpath resolves links in the path to the home, so the home may itself be reached through
    // one; the rule against links begins below it. The result is allocated with malloc, hence the
    // free deleter.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(USER_HOME.c_str(), nullptr), &std::free);
    if (!real && errno == ENOENT && create) {
        makeDirsPlain(USER_HOME);
        real.reset(realpath(USER_HOME.c_str(), nullptr));
    }
    if (!real) return Fd();
    return Fd(::open(real.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The directory that holds the last component of path, and that component's
// name. Below the home every directory is opened without following links.
Fd openParent(const std::string& path, std::string& name, bool create) {
    std::string clean = withoutTrailingSlashes(path);
    if (underHome(clean)) {
        std::vector<std::string> parts = components(clean.substr(USER_HOME.size() + 1));
        Fd dir = openHomeRoot(create);
        if (!dir) return dir;
        // Reached for a path such as the home followed by "/.", which names nothing below it.
        if (parts.empty()) {
            errno = EINVAL;
            return Fd();
        }
        name = parts.back();
        parts.pop_back();
        for (const auto& part : parts) {
            // Each directory is opened relative to the one before, so exchanging a directory
            // already passed for a link cannot redirect the rest of the walk. For "a/b/c" below
            // the home, a and b are opened here and c is left in name.
            Fd next(openOrMakeDirAt(dir.get(), part, create));
            if (!next) return next;
            dir = std::move(next);
        }
        return dir;
    }
    size_t slash = clean.rfind('/');
    // "x" gives "." and "x", "/x" gives "/" and "x", "/a/b/x" gives "/a/b" and "x".
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
    name = slash == std::string::npos ? clean : clean.substr(slash + 1);
    return Fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Why st must not be used as a file of ours, as an errno value (0: fine).
int refusal(const struct stat& st) {
    // Tested first because a link is not a regular file either and would otherwise be reported as
    // EINVAL. It can show only in a stat that did not follow links.
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (st.st_nlink > 1) return EMLINK;
    return 0;
}

int openFileAt(int dirfd, const std::string& name, int flags, mode_t mode) {
    // Look first, so that a FIFO or device node planted here is never opened.
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && refusal(st) != 0) {
        errno = refusal(st);
        return -1;
    }
    // O_TRUNC is applied only once the file has passed the checks, so a hard
    // link to someone else's file is never emptied.
    int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // O_NONBLOCK keeps the open from hanging should a FIFO take the name after the look above.
    Fd fd(::openat(dirfd, name.c_str(), openFlags, mode));
    if (!fd) return -1;
    // The name may have changed hands between the look and the open, so the checks are repeated on
    // what was really opened; this result is the one that counts.
    if (fstat(fd.get(), &st) != 0) return -1;
    if (int err = refusal(st)) {
        errno = err;
        return -1;
    }
    // The flag served only for the open; it is cleared again unless the caller asked for it.
    if (!(flags & O_NONBLOCK)) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && ftruncate(fd.get(), 0) != 0) return -1;
    return fd.release();
}

// A descriptor on which ownership or mode can be changed: a directory, or a
// regular file with a single link.
Fd openForChange(const std::string& path, const std::string& action) {
    std::string name;
    Fd parent = openParent(path, name, false);
    if (!parent) fail(action, path, errno);
    struct stat st {};
    if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(action, path, errno);
    // The stat only chooses how to open. If the entry is exchanged afterwards, both helpers check
    // the type again and refuse. O_RDONLY is needed because fchown and fchmod do not work on an
    // O_PATH descriptor.
    Fd fd(S_ISDIR(st.st_mode) ? openDirAt(parent.get(), name, O_RDONLY)
                              : openFileAt(parent.get(), name, O_RDONLY, 0));
    if (!fd) fail(action, path, errno);
    return fd;
}

void removeEntryAt(int dirfd, const std::string& name) {
    // Unlinking comes first, so a link is removed itself and its target never entered. Only
    // EISDIR, Linux's answer for a directory, leads on to the recursion.
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno != EISDIR) return;
    Fd dir(openDirAt(dirfd, name, O_RDONLY));
    if (!dir) return;
    std::vector<std::string> children;
    // closedir closes the descriptor it was given, while dir is still needed to remove the
    // children, so the listing gets a duplicate. Names are collected before anything is removed,
    // because readdir makes no promise about entries that change during the listing.
    int listFd = ::dup(dir.get());
    if (DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr) {
        while (dirent* entry = readdir(listing)) {
            std::string child = entry->d_name;
            if (child != "." && child != "..") children.push_back(child);
        }
        closedir(listing);
    } else if (listFd >= 0) {
        ::close(listFd);
    }
    for (const auto& child : children) removeEntryAt(dir.get(), child);
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

void writeAll(int fd, const std::string& content, const std::string& path) {
    size_t done = 0;
    while (done < content.size()) {
        // write may take only a part: when 6 of 10 bytes are accepted, done becomes 6 and the next
        // call offers the remaining 4.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write", path, errno);
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void safeMakeDirs(const std::string& dirPath) {
    std::string clean = withoutTrailingSlashes(dirPath);
    if (!underHome(clean)) {
        makeDirsPlain(clean);
        return;
    }
    std::string name;
    Fd parent = openParent(clean, name, true);
    if (!parent) fail("create directory", dirPath, errno);
    Fd last(openOrMakeDirAt(parent.get(), name, true));
    if (!last) fail("create directory", dirPath, errno);
}

int safeOpenDir(const std::string& dirPath) {
    std::string name;
    Fd parent = openParent(dirPath, name, false);
    if (!parent) return -1;
    return openDirAt(parent.get(), name, O_RDONLY);
}

std::string refusalReason(int err) { return reason(err); }

// Parents are never created, even with O_CREAT: a missing directory gives -1 and ENOENT. The
// caller owns the descriptor.
int safeOpenFile(const std::string& path, int flags, mode_t mode) {
    std::string name;
    Fd parent = openParent(path, name, false);
    if (!parent) return -1;
    return openFileAt(parent.get(), name, flags, mode);
}

namespace {

struct Owner {
    std::string name;
    uid_t uid;
    gid_t gid;
};

// The user and group ids of USER, looked up once for each name: a run gives
// a dozen files to the same user, and each lookup reads the account files
// (the user's account is the one the start-up read for the home).
const Owner& ownerIds(const std::string& path) {
    // Set only when both lookups succeeded, so a failed one is tried again next time. The
    // reference returned points into this entry, which a call after USER has changed overwrites.
    static std::optional<Owner> known;
    if (known && known->name == USER) return *known;
    const UserAccount* account = accountNamed(USER);
    if (!account) throw Failure("Cannot give " + path + " to " + USER + ": no user named " + USER);
    const uid_t uid = account->uid;
    // The group is the one named like the user, which need not be the account's primary group.
    struct group* group = getgrnam(USER.c_str());
    if (!group) throw Failure("Cannot give " + path + " to " + USER + ": no group named " + USER);
    known = Owner{USER, uid, group->gr_gid};
    return *known;
}

}  // namespace

void safeGiveToUser(const std::string& path) {
    const std::string action = "give to " + USER;
    const Owner& owner = ownerIds(path);
    Fd fd = openForChange(path, action);
    if (fchown(fd.get(), owner.uid, owner.gid) != 0) fail(action, path, errno);
}

void safeMakeDirsForUser(const std::string& dirPath, size_t givenLevels) {
    const std::string clean = withoutTrailingSlashes(dirPath);
    if (!underHome(clean)) {
        safeMakeDirs(clean);
        std::string level = clean;
        // Goes upwards: "/srv/a/b" with two levels gives away "/srv/a/b", then "/srv/a". The size
        // test stops it before the root directory.
        for (size_t i = 0; i < givenLevels && level.size() > 1; ++i) {
            safeGiveToUser(level);
            level = level.substr(0, level.rfind('/'));
        }
        return;
    }
    const std::vector<std::string> parts = components(clean.substr(USER_HOME.size() + 1));
    Fd dir = openHomeRoot(true);
    if (!dir) fail("create directory", dirPath, errno);
    std::string level = USER_HOME;
    for (size_t i = 0; i < parts.size(); ++i) {
        level += "/" + parts[i];
        // The directories to hand over are opened so that they can change
        // owner; the one descriptor serves for the change and the walk on.
        const bool given = i + givenLevels >= parts.size();
        // With four parts and givenLevels 2, the parts at index 2 and 3 are handed over. A larger
        // givenLevels than there are parts covers them all, but never the home itself.
        Fd next(openOrMakeDirAt(dir.get(), parts[i], true, given ? O_RDONLY : O_PATH));
        if (!next) fail("create directory", dirPath, errno);
        if (given) {
            const Owner& owner = ownerIds(level);
            if (fchown(next.get(), owner.uid, owner.gid) != 0) fail("give to " + USER, level, errno);
        }
        dir = std::move(next);
    }
}

void safeTouch(const std::string& path, mode_t mode) {
    Fd fd(safeOpenFile(path, O_WRONLY | O_CREAT, mode));
    if (!fd) fail("create", path, errno);
    // A null pointer sets both times to now; without O_TRUNC the content of an existing file
    // stays.
    if (futimens(fd.get(), nullptr) != 0) fail("touch", path, errno);
}

int safeTouchForUser(const std::string& path, int flags, mode_t mode, bool setMode) {
    const std::string action = "give to " + USER;
    // Looked up before the open, so an unknown user or group leaves no new file behind.
    const Owner& owner = ownerIds(path);
    Fd fd(safeOpenFile(path, flags | O_CREAT, mode));
    if (!fd) fail("create", path, errno);
    if (futimens(fd.get(), nullptr) != 0) fail("touch", path, errno);
    if (fchown(fd.get(), owner.uid, owner.gid) != 0) fail(action, path, errno);
    // The mode given to open counts only for a new file and is cut by the umask; this sets it
    // exactly. It follows fchown, which may clear the set-user-ID and set-group-ID bits.
    if (setMode && fchmod(fd.get(), mode) != 0) fail("change the mode of", path, errno);
    return fd.release();
}

void safeChmod(const std::string& path, mode_t mode) {
    Fd fd = openForChange(path, "change the mode of");
    if (fchmod(fd.get(), mode) != 0) fail("change the mode of", path, errno);
}

void safeRemove(const std::string& path) {
    std::string name;
    Fd parent = openParent(path, name, false);
    if (!parent) {
        if (errno == ENOENT) return;
        fail("remove", path, errno);
    }
    // Without AT_REMOVEDIR a directory is an error, not removed.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) fail("remove", path, errno);
}

void removeTreeQuietly(const std::string& dirPath) {
    std::string name;
    Fd parent = openParent(dirPath, name, false);
    if (parent) removeEntryAt(parent.get(), name);
}

// Writes in place: an existing file keeps its inode, owner and mode, and a reader may meet it half
// written. safeReplaceFile is for content that must change in one step.
void safeWriteFile(const std::string& path, const std::string& content, mode_t mode) {
    Fd fd(safeOpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (!fd) fail("write", path, errno);
    writeAll(fd.get(), content, path);
}

int safeReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
    std::string name;
    Fd parent = openParent(path, name, false);
    if (!parent) fail("write", path, errno);
    // "state" becomes ".state.new" in the same directory, since a rename cannot cross file
    // systems.
    const std::string temp = "." + name + ".new";
    // A leftover of a run killed at this point is removed; a link planted
    // here is removed, never followed.
    if (::unlinkat(parent.get(), temp.c_str(), 0) != 0 && errno != ENOENT) fail("write", path, errno);
    // O_EXCL makes the open fail if anything has taken the name since the unlink, so the content
    // goes only into a file created here.
    Fd fd(::openat(parent.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) fail("write", path, errno);
    try {
        struct stat old {};
        // False when there is no old file or refusal rejects it. A link is then replaced itself by
        // the rename, and its target's owner and mode are not taken over.
        const bool replacing = fstatat(parent.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && refusal(old) == 0;
        if (replacing && fchown(fd.get(), old.st_uid, old.st_gid) != 0) fail("write", path, errno);
        // 07777 drops the file type bits from st_mode and keeps the permissions and special bits.
        // It comes after fchown, which may clear some of them.
        if (fchmod(fd.get(), replacing ? old.st_mode & 07777 : mode) != 0) fail("write", path, errno);
        // Locked before it takes the name: whoever opens the path next waits
        // for this handle, as it would have waited for the old file's.
        if (flock(fd.get(), LOCK_EX) != 0) fail("lock", path, errno);
        writeAll(fd.get(), content, path);
        // Flushed before the rename, so that after a crash the name does not lead to content that
        // never reached the disk.
        if (fsync(fd.get()) != 0) fail("write", path, errno);
        if (::renameat(parent.get(), temp.c_str(), parent.get(), name.c_str()) != 0) fail("write", path, errno);
    } catch (...) {
        ::unlinkat(parent.get(), temp.c_str(), 0);
        throw;
    }
    // The flock lock belongs to this open file, so the caller holds it until closing the
    // descriptor. The offset stands at the end of the content; reading it back needs a seek first.
    return fd.release();
}

std::string safeReadFile(const std::string& path) {
    Fd fd(safeOpenFile(path, O_RDONLY));
    if (!fd) fail("read", path, errno);
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read", path, errno);
        if (n == 0) return content;
        content.append(buffer, static_cast<size_t>(n));
    }
}

// True for a dangling link too. False means only that lstat failed, which a directory that may not
// be searched also causes.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
