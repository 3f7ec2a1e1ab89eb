// Exclusively locked files (flock) and JSON files read under that lock.
#pragma once
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

// An open file descriptor with an exclusive flock; closing releases the lock.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    std::string readAll();                        // from the start
    void rewrite(const std::string& content);     // seek 0, truncate, write
    // Replaces the file at path, the one this handle holds, by content through
    // a new file renamed over it (see safeReplaceFile): a kill or a full disk
    // never leaves it empty or cut short. The handle then holds the new file,
    // still locked; a run that waited for the old file's lock opens it anew.
    void replace(const std::string& path, const std::string& content);
    void write(const std::string& content);       // at the current position
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Opens filename in mode "r", "r+" or "w" and takes an exclusive lock. Returns
// nullptr when it cannot open (ERROR logged) or lock (DEBUG logged). When the
// file was replaced while this waited for the lock, the new file at the path
// is opened and locked instead, so the lock always belongs to the path's file.
std::unique_ptr<FileHandle> openFileWithExclusiveLock(const std::string& filename,
                                                      const std::string& mode = "r",
                                                      bool create = false, bool block = false);

struct JsonFile {
    nlohmann::ordered_json value;
    std::unique_ptr<FileHandle> handle;  // set only when asked for
};

// Reads filename as JSON under the lock. A file without JSON gets the default
// written in (when create or getFilePtr). With getFilePtr the handle stays
// open and locked in the result.
JsonFile readJSONFile(const std::string& filename, bool create = false,
                      const nlohmann::ordered_json& defaultValue = nlohmann::ordered_json::object(),
                      bool getFilePtr = false, bool block = true);
// The same, with the default made by makeDefault only when it is needed (a
// file that holds no JSON, or none that can be opened).
JsonFile readJSONFile(const std::string& filename, bool create,
                      const std::function<nlohmann::ordered_json()>& makeDefault, bool getFilePtr,
                      bool block = true);

// JSON in the file layout: 4-space indentation, non-ASCII as \u escapes, no
// final line feed (the bytes Python's json.dumps(obj, indent=4) writes).
std::string dumpJSON(const nlohmann::ordered_json& value);
