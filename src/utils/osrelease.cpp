/*
 * Takes the text of the first release file that opens and keeps the PRETTY_NAME value, which goes
 * through a small state machine that undoes shell quoting.
 */
#include "utils/osrelease.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

const char* RELEASE_FILES[] = {"/etc/os-release", "/usr/lib/os-release"};
const char* KEY = "PRETTY_NAME=";

// A value as a shell would read it: quotes removed, "\" escaping the next
// character inside double quotes and outside quotes.
std::string unquoted(const std::string& value) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else out += c;
        } else if (c == '\\' && i + 1 < value.size()) {
            // The escaped character is taken unexamined, so \" inside double quotes does not close
            // them. A backslash that ends the value is kept.
            out += value[++i];
        } else if (c == '"') {
            quote = quote ? 0 : '"';
        } else if (c == '\'' && !quote) {
            quote = '\'';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string prettyNameOf(const std::string& osRelease) {
    std::istringstream lines(osRelease);
    std::string name = "Linux";
    // A later PRETTY_NAME line overrides an earlier one, as repeated shell assignments would.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(KEY, 0) == 0) name = unquoted(line.substr(std::string(KEY).size()));
    return name;
}

std::string osPrettyName() {
    for (const char* path : RELEASE_FILES) {
        std::ifstream in(path);
        if (in) return prettyNameOf(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    return "";
}
