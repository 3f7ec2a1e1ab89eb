// Scratch directories, whole-file helpers and file snapshots.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace testsupport {

// A scratch directory for one test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vsase-unit-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole file; "" when it cannot be read (a test compares, and fails, on that).
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes content to path (created or truncated). With a mode the file gets
// exactly that mode, otherwise a new file gets 0644 less the umask and an
// existing one keeps its own.
inline void writeFile(const std::string& path, const std::string& content, std::optional<mode_t> mode = std::nullopt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode.value_or(0644));
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (mode) ::fchmod(fd, *mode);
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write " + path);
}

// Owner, mode and (for regular files) bytes: what a planted link must not change.
struct Snapshot {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    std::string bytes;
    bool operator==(const Snapshot&) const = default;
};

inline void PrintTo(const Snapshot& shot, std::ostream* out) {
    *out << "{uid " << shot.uid << ", gid " << shot.gid << ", mode 0" << std::oct << shot.mode << std::dec
         << ", bytes \"" << shot.bytes << "\"}";
}

inline Snapshot snapshot(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Snapshot{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, {}};
    Snapshot shot{st.st_uid, st.st_gid, st.st_mode, {}};
    if (S_ISREG(st.st_mode)) shot.bytes = readFile(path);
    if (S_ISDIR(st.st_mode)) {
        for (const auto& entry : std::filesystem::directory_iterator(path)) shot.bytes += entry.path().filename().string() + "\n";
    }
    return shot;
}

}  // namespace testsupport
