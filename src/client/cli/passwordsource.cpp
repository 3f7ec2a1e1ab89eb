#include "client/cli/passwordsource.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "utils/interrupt.h"
#include "utils/prompt.h"
#include "utils/safefile.h"
#include "utils/user.h"

namespace {

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) throw PasswordSourceError{"the working directory is unknown"};
    return std::string(cwd) + "/" + path;
}

// Reads at most one more byte than a password may have, so that a longer
// one is refused rather than cut.
std::string readBounded(int fd, bool untilLineFeed) {
    std::string text;
    const auto idle = std::chrono::seconds(promptIdleLimit());
    auto deadline = std::chrono::steady_clock::now() + idle;
    while (text.size() <= MAX_PASSWORD_BYTES) {
        checkInterrupt();
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready == 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw PasswordSourceError{"nothing came within " + std::to_string(promptIdleLimit()) + " s"};
            continue;
        }
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw PasswordSourceError{std::string("it cannot be read: ") + refusalReason(errno)};
        if (n == 0) break;
        text += c;
        deadline = std::chrono::steady_clock::now() + idle;
        // Standard input may go on with answers for the prompts.
        if (untilLineFeed && c == '\n') break;
    }
    if (text.size() > MAX_PASSWORD_BYTES)
        throw PasswordSourceError{"it holds more than " + std::to_string(MAX_PASSWORD_BYTES) + " bytes"};
    return text;
}

uid_t invokingUid() {
    const passwd* account = getpwnam(USER.c_str());
    if (!account) throw PasswordSourceError{"there is no account named " + USER};
    return account->pw_uid;
}

std::string fromFile(const std::string& path) {
    const int fd = safeOpenFile(absolute(path), O_RDONLY | O_NONBLOCK);
    if (fd < 0) throw PasswordSourceError{refusalReason(errno)};
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != invokingUid()) {
        ::close(fd);
        throw PasswordSourceError{"it is not " + USER + "'s"};
    }
    try {
        std::string text = readBounded(fd, false);
        ::close(fd);
        return text;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace

std::string firstLinePassword(const std::string& text) {
    const size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    // A file written with CR LF line ends: the CR belongs to the line end.
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw PasswordSourceError{"it holds no password on its first line"};
    return line;
}

std::string readPasswordSource(const std::string& source) {
    if (source != STANDARD_INPUT_SOURCE) return firstLinePassword(fromFile(source));
    if (isatty(STDIN_FILENO))
        throw PasswordSourceError{"standard input is a terminal, where the password would show; leave -f out to be "
                                  "asked for it"};
    return firstLinePassword(readBounded(STDIN_FILENO, true));
}
