#include "utils/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

const char* const SYSTEM_DATABASE = "/var/lib/dpkg";

// The records of package in a file of the database's format: stanzas
// separated by empty lines, each opening with its "Package:" field. The file
// is mapped rather than read: the status file runs to megabytes, and only the
// package's records are copied out of it.
std::vector<std::string> recordsOf(const std::string& path, const std::string& package) {
    std::vector<std::string> found;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return found;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return found;
    const std::string_view text(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
    const std::string opening = "Package: " + package + "\n";
    for (size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
        if (at != 0 && text[at - 1] != '\n') continue;
        const size_t end = text.find("\n\n", at);
        found.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end + 1 - at));
    }
    ::munmap(map, static_cast<size_t>(st.st_size));
    return found;
}

// The journal's files, named by ascending numbers, in the order dpkg applies them.
std::vector<std::string> journalFiles(const std::string& updatesDir) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(updatesDir.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            const bool numbered = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
                return c >= '0' && c <= '9';
            });
            if (numbered) names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

// The words of a field's value joined by single blanks.
std::string collapsed(const std::string& value) {
    std::istringstream in(value);
    std::string out;
    for (std::string word; in >> word;) out += (out.empty() ? "" : " ") + word;
    return out;
}

}  // namespace

PackageRecord parsePackageRecord(const std::string& text) {
    PackageRecord record;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Continuation lines of a value begin with a blank: they name no field.
        const size_t colon = line.find(':');
        if (line.empty() || line[0] == ' ' || line[0] == '\t' || colon == std::string::npos) continue;
        const std::string field = line.substr(0, colon), value = collapsed(line.substr(colon + 1));
        if (field == "Status") {
            // A package whose triggers have yet to run is installed and works.
            const std::string last = value.substr(value.rfind(' ') + 1);
            record.installed = last == "installed" || last == "triggers-pending" || last == "triggers-awaited";
        } else if (field == "Version") {
            record.version = value;
        } else if (field == "Description") {
            record.description = value;
        }
    }
    return record;
}

PackageRecord queryPackageIn(const std::string& databaseDir, const std::string& package) {
    std::vector<std::string> records = recordsOf(databaseDir + "/status", package);
    for (const std::string& name : journalFiles(databaseDir + "/updates")) {
        std::vector<std::string> newer = recordsOf(databaseDir + "/updates/" + name, package);
        if (!newer.empty()) records = std::move(newer);
    }
    PackageRecord chosen;
    for (const std::string& record : records) {
        chosen = parsePackageRecord(record);
        if (chosen.installed) break;
    }
    return chosen;
}

PackageRecord queryPackage(const std::string& package) { return queryPackageIn(SYSTEM_DATABASE, package); }
