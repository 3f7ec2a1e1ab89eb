#include "utils/lockfile.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/jsontext.h"
#include "utils/log.h"
#include "utils/safefile.h"

namespace {

// New files are world-readable like any file a plain open() creates; callers
// that store secrets tighten the mode themselves.
constexpr mode_t NEW_FILE_MODE = 0644;

[[noreturn]] void ioFailure(const std::string& what) {
    throw Failure(what + ": " + std::strerror(errno));
}

int openFlags(const std::string& mode) {
    if (mode == "r") return O_RDONLY;
    if (mode == "r+") return O_RDWR;
    // "w" truncates only once the open has shown the file is ours to change,
    // so a hard link planted at the path never loses its content.
    if (mode == "w") return O_WRONLY | O_CREAT;
    throw Failure("invalid mode: '" + mode + "'");
}

std::string dirName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The create step: missing directories and a missing file are made; a
// failure to make them is the caller's problem, not an absent handle.
void createMissing(const std::string& filename) {
    std::string dir = dirName(filename);
    if (!pathExists(dir)) {
        LOG_INFO("Dir path %s does not exist, creating ...", dir);
        safeMakeDirs(dir);
    }
    struct stat st {};
    if (lstat(filename.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return;  // the open judges links
    LOG_INFO("File %s does not exist, creating ...", filename);
    int fd = safeOpenFile(filename, O_WRONLY | O_CREAT, NEW_FILE_MODE);
    if (fd < 0) ioFailure("Cannot create " + filename);
    ::close(fd);
}

bool lockExclusive(int fd, bool block) {
    for (;;) {
        if (flock(fd, block ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR || !block) return false;
        checkInterrupt();
    }
}

// Floats in their shortest round-trip digits, correctly rounded, spelled
// out for decimal exponents -4 < decpt <= 16 and in exponent form otherwise,
// the layout the files have always had. (The JSON library's own writer
// differs in both the rounding of some 17-digit values and the range.)
std::string floatText(double d) {
    if (!std::isfinite(d)) return "null";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    size_t e = sci.find('e');
    bool negative = sci[0] == '-';
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    int decpt = std::stoi(sci.substr(e + 1)) + 1;
    auto n = static_cast<int>(digits.size());
    std::string out = negative ? "-" : "";
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) out += "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
        else if (decpt < n) out += digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
        else out += digits + std::string(static_cast<size_t>(decpt - n), '0') + ".0";
        return out;
    }
    out += digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "");
    int exp = decpt - 1;
    std::string expDigits = std::to_string(exp < 0 ? -exp : exp);
    if (expDigits.size() < 2) expDigits = "0" + expDigits;
    return out + "e" + (exp < 0 ? "-" : "+") + expDigits;
}

std::string scalarText(const nlohmann::ordered_json& value) {
    if (value.is_number_float()) return floatText(value.get<double>());
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Four blanks per level, one member per line, ": " after keys, non-ASCII
// escaped, empty containers on one line.
void writeJSON(std::string& out, const nlohmann::ordered_json& value, int depth) {
    if (!value.is_structured() || value.empty()) {
        out += value.is_structured() ? (value.is_object() ? "{}" : "[]") : scalarText(value);
        return;
    }
    const std::string inner(static_cast<size_t>(depth + 1) * 4, ' ');
    out += value.is_object() ? "{\n" : "[\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        out += (first ? "" : ",\n") + inner;
        first = false;
        if (value.is_object()) out += scalarText(it.key()) + ": ";
        writeJSON(out, *it, depth + 1);
    }
    out += "\n" + std::string(static_cast<size_t>(depth) * 4, ' ') + (value.is_object() ? "}" : "]");
}

}  // namespace

FileHandle::~FileHandle() { close(); }

void FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string FileHandle::readAll() {
    std::string out;
    char buf[8192];
    for (off_t pos = 0;;) {
        ssize_t n = pread(fd_, buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ioFailure("Cannot read file");
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
}

void FileHandle::write(const std::string& content) {
    for (size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ioFailure("Cannot write file");
        done += static_cast<size_t>(n);
    }
}

void FileHandle::rewrite(const std::string& content) {
    if (lseek(fd_, 0, SEEK_SET) < 0 || ftruncate(fd_, 0) != 0) ioFailure("Cannot rewrite file");
    write(content);
}

void FileHandle::replace(const std::string& path, const std::string& content) {
    const int fresh = safeReplaceFile(path, content, NEW_FILE_MODE);
    // The old file's lock ends only now, when the path already names the new
    // file, which is locked by this handle.
    close();
    fd_ = fresh;
}

namespace {

// True when fd still is the file that path names (it was not replaced).
bool stillAtPath(int fd, const std::string& path) {
    struct stat held {}, named {};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

std::unique_ptr<FileHandle> openFileWithExclusiveLock(const std::string& filename,
                                                      const std::string& mode, bool create,
                                                      bool block) {
    LOG_DEBUG("Function entry: filename=%s, mode=%s, block=%s", filename, mode, block);
    int flags = openFlags(mode);
    for (;;) {
        if (create) createMissing(filename);

        int fd = safeOpenFile(filename, flags, NEW_FILE_MODE);
        if (fd < 0) {
            LOG_ERROR("Unable to open file %s in '%s' mode", filename, mode);
            return nullptr;
        }
        auto handle = std::make_unique<FileHandle>(fd);
        // "w" empties the file before the lock is taken, like any plain open.
        if (mode == "w" && ftruncate(fd, 0) != 0) ioFailure("Cannot empty " + filename);
        if (!lockExclusive(fd, block)) {
            LOG_DEBUG("Unable to lock file %s", filename);
            return nullptr;
        }
        if (stillAtPath(fd, filename)) return handle;
        LOG_DEBUG("File %s was replaced while waiting for its lock, opening it again", filename);
    }
}

JsonFile readJSONFile(const std::string& filename, bool create,
                      const nlohmann::ordered_json& defaultValue, bool getFilePtr, bool block) {
    return readJSONFile(filename, create, [&defaultValue] { return defaultValue; }, getFilePtr, block);
}

JsonFile readJSONFile(const std::string& filename, bool create,
                      const std::function<nlohmann::ordered_json()>& makeDefault, bool getFilePtr,
                      bool block) {
    JsonFile result{nlohmann::ordered_json(), nullptr};
    bool writeDefault = create || getFilePtr;
    auto handle = openFileWithExclusiveLock(filename, "r+", writeDefault, block);
    ParsedJSON parsed;
    if (handle) parsed = parseJSONText(handle->readAll());
    if (parsed.value) {
        result.value = std::move(*parsed.value);
    } else {
        result.value = makeDefault();
        if (handle) LOG_INFO("File %s not JSON formatted or is empty.", filename);
        if (handle && writeDefault) handle->rewrite(dumpJSON(result.value));
    }
    if (handle && getFilePtr) result.handle = std::move(handle);
    LOG_DEBUG("jsonObj = %s", result.value);
    return result;
}

std::string dumpJSON(const nlohmann::ordered_json& value) {
    std::string out;
    writeJSON(out, value, 0);
    return out;
}
