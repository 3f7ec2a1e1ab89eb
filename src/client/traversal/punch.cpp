#include "client/traversal/punch.h"

#include "client/traversal/ice.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/safefile.h"

namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The line's first word is word: "nobindX" is another word, not "nobind".
bool firstWordIs(const std::string& line, const std::string& word) {
    return startsWith(line, word) && (line.size() == word.size() || line[word.size()] == ' ' ||
                                      line[word.size()] == '\t');
}

std::string punchLine(const std::string& line, const std::string& lport, const std::string& remote) {
    if (firstWordIs(line, "lport")) return lport;
    if (firstWordIs(line, "nobind")) return lport + line.substr(6);
    if (startsWith(line, "remote ")) return remote;
    return line;
}

}  // namespace

std::string punchProfileText(const std::string& text, int localPort, const std::string& remoteHost,
                             int remotePort) {
    if (!isIpLiteral(remoteHost) || localPort < 1 || localPort > 65535 || remotePort < 1 || remotePort > 65535)
        throw Failure("Refusing to point the profile at an invalid address or port");
    const std::string lport = "lport " + std::to_string(localPort);
    const std::string remote = "remote " + remoteHost + " " + std::to_string(remotePort);
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out += punchLine(text.substr(start, end - start), lport, remote);
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

void punchProfile(const std::string& path, int localPort, const std::string& remoteHost, int remotePort) {
    LOG_DEBUG("Function entry: path=%s, lport=%d, remote=%s %d", path, localPort, remoteHost, remotePort);
    const std::string text = punchProfileText(safeReadFile(path), localPort, remoteHost, remotePort);
    // Rewritten in place: the file keeps its mode (0600, it holds a key).
    safeWriteFile(path, text);
}
