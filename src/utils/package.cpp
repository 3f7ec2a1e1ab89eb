#include "utils/package.h"

#include <sstream>
#include <vector>

#include "utils/shell.h"

namespace {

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
            const std::string last = value.substr(value.rfind(' ') + 1);
            record.installed = last == "installed";
        } else if (field == "Version") {
            record.version = value;
        } else if (field == "Description") {
            record.description = value;
        }
    }
    return record;
}

PackageRecord queryPackage(const std::string& package) {
    return parsePackageRecord(shellCmdOutput(std::vector<std::string>{"dpkg", "-s", package}, true));
}
