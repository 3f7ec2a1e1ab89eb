/*
 * Turns log calls into lines for two outputs, standard output and a log file, each with its own
 * threshold. Program records go straight to emit; library records must first pass the root level
 * and have their secrets masked. The outputs, levels and flags live in one LogState behind a mutex
 * that is not recursive, so helpers release it before calling anything that locks it again.
 * Constructing the first trelLogger opens the file; until then records can reach only the console.
 */
#include "utils/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>

#include "utils/console.h"
#include "utils/failure.h"
#include "utils/mask.h"
#include "utils/printable.h"
#include "utils/safefile.h"
#include "utils/user.h"

namespace {

const char* const PROGRAM_LOGGER = "vorlanLogger";
const char* const LOG_FILE_NAME = "vorlan-sase.log";
constexpr mode_t LOG_FILE_MODE = 0600;

// The two outputs are shared by the program logger and the root logger, so
// one set of levels and one open file serve both.
struct LogState {
    std::mutex mutex;
    Level rootLevel = Level::CRITICAL;
    Level consoleLevel = Level::CRITICAL;
    Level fileLevel = Level::WARNING;
    // Negative while no file is open; emit and enabled then leave the file out.
    int fileFd = -1;
    bool writeFailed = false;  // the one line about an unwritable log was printed
    bool configured = false;
    // Called once the root level is DEBUG, whichever of onRootDebug and levelSwitch comes first.
    void (*libraryDebug)() = nullptr;
};

// Built on first use, so a logger constructed during static initialisation finds it ready.
LogState& state() {
    static LogState instance;
    return instance;
}

// Relies on the enumerators' values rising with severity: with the file's initial threshold of
// WARNING, an ERROR passes and an INFO does not.
bool passes(Level level, Level threshold) { return static_cast<int>(level) >= static_cast<int>(threshold); }

struct Record {
    Level level;
    std::string name;
    std::string file;
    int line;
    std::string func;
    std::string message;
};

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // Overwrites strftime's terminating NUL. Milliseconds are cut, not rounded, and padded to
    // three digits: 45678901 ns gives ",045".
    snprintf(text + length, sizeof text - length, ",%03ld", now.tv_nsec / 1000000);
    return text;
}

std::string briefLine(const Record& r, const std::string& time) {
    return "[" + time + "][" + levelName(r.level) + ":" + r.file + ":" + std::to_string(r.line) + "] " + r.func +
           "() >> " + r.message;
}

std::string debugLine(const Record& r, const std::string& time) {
    return "[" + time + "][" + r.name + ":" + levelName(r.level) + "][" + std::to_string(getpid()) + ":" + r.file +
           ":" + std::to_string(r.line) + "] " + r.func + "() >> " + r.message;
}

// A log that cannot be written (a full disk) must not stop the run: the user
// is told once, on the error output, and what the file holds stays as it is.
void appendToFile(LogState& s, const std::string& text) {
    // Called with the state's mutex held, which guards writeFailed and keeps the pieces of a
    // partly written line together.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(s.fileFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure too, otherwise the loop could spin without progress.
        // Later records still try the file, only the notice is not repeated.
        if (n <= 0) {
            if (!s.writeFailed)
                std::fprintf(stderr, "Cannot write the log file %s%s: %s\n", LOG_PATH.c_str(), LOG_FILE_NAME,
                             n < 0 ? std::strerror(errno) : "nothing written");
            s.writeFailed = true;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void emit(const Record& record) {
    std::string time = timestamp();
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // print takes the console's mutex while this one is held, so code holding the console's mutex
    // must not log: the opposite order could deadlock.
    if (passes(record.level, s.consoleLevel)) print(briefLine(record, time));
    if (s.fileFd >= 0 && passes(record.level, s.fileLevel)) appendToFile(s, debugLine(record, time) + "\n");
}

// The STUN code of the ICE library prints message-integrity keys and ICE
// passwords in its debug lines; they never reach our outputs.
std::string maskLibrarySecrets(const std::string& message) {
    // Keeps the label and quotes and replaces what is between them: "password: 'abc'" becomes
    // "password: '***'". The key pattern has no quotes to go by and masks up to the next blank:
    // "key: 9f2c sent" becomes "key: *** sent".
    static const std::regex password(R"((password[^:]*:\s*')[^']*('))", std::regex::icase);
    static const std::regex key(R"((\bkey\s*:\s*)\S+)", std::regex::icase);
    return std::regex_replace(std::regex_replace(message, password, "$1***$2"), key, "$1***");
}

void emitLibrary(Level level, const std::string& name, const std::string& file, int line, const std::string& func,
                 const std::string& message) {
    {
        // The inner block ends the lock before emit takes the same mutex.
        LogState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!passes(level, s.rootLevel)) return;
    }
    emit(Record{level, name, file.empty() ? name : baseName(file), line, func,
                printable(maskLibrarySecrets(message), true)});
}

void firstUseSetup() {
    const std::string logFile = LOG_PATH + LOG_FILE_NAME;
    safeMakeDirsForUser(LOG_PATH, 2);  // CACHE_PATH and LOG_PATH
    // Handed over through the descriptor that created it, before anything is
    // written, so it never stays root's. Traces hold gateway answers and
    // device names: the user's eyes only, also for a log an earlier version
    // left readable.
    int fd = safeTouchForUser(logFile, O_WRONLY | O_APPEND, LOG_FILE_MODE, true);
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fileFd = fd;
    // Set last: if an earlier step throws, the next logger constructed tries the setup again.
    s.configured = true;
}

bool rootIsDebug() {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.rootLevel == Level::DEBUG;
}

}  // namespace

const char* levelName(Level level) {
    switch (level) {
        case Level::DEBUG: return "DEBUG";
        case Level::INFO: return "INFO";
        case Level::WARNING: return "WARNING";
        case Level::ERROR: return "ERROR";
        case Level::CRITICAL: return "CRITICAL";
    }
    // Reached only by a value cast to Level that matches no enumerator.
    return "NOTSET";
}

trelLogger::trelLogger(const std::string& loggerName) : instance(loggerName) {
    bool configured;
    {
        LogState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        configured = s.configured;
    }
    if (!configured) firstUseSetup();
}

// Any argument puts the root level at DEBUG; only the four names also open an output. Levels are
// never raised again, so "c" followed by "f" leaves both outputs at DEBUG.
void trelLogger::levelSwitch(const std::string& logging) {
    void (*libraryDebug)();
    {
        LogState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.rootLevel = Level::DEBUG;
        if (logging == "c" || logging == "console") s.consoleLevel = Level::DEBUG;
        if (logging == "f" || logging == "file") s.fileLevel = Level::DEBUG;
        libraryDebug = s.libraryDebug;
    }
    // Runs after the lock is released, so the callback may itself log.
    if (libraryDebug) libraryDebug();
}

void trelLogger::onRootDebug(void (*enable)()) {
    {
        LogState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.libraryDebug = enable;
    }
    // Covers a callback registered after levelSwitch has already run.
    if (rootIsDebug()) enable();
}

void trelLogger::write(Level level, const LogSite& site, const std::string& message) {
    // Null site pointers become empty texts, since a std::string must not be built from null.
    emit(Record{level, PROGRAM_LOGGER, baseName(site.file ? site.file : ""), site.line, site.func ? site.func : "",
                message});
}

void trelLogger::writeWithTrace(const LogSite& site, const std::string& message, const std::string& trace) {
    // Trailing line feeds go because emit ends the record with its own.
    std::string stack = printable(trace, true);
    while (!stack.empty() && stack.back() == '\n') stack.pop_back();
    write(Level::ERROR, site, stack.empty() ? message : message + "\n" + stack);
}

void trelLogger::writeLibrary(Level level, const std::string& loggerName, const std::string& message) {
    // With no file given, the logger's name stands in for it: name "ice" at INFO prints
    // "[INFO:ice:0] g_log() >> ...".
    emitLibrary(level, loggerName, "", 0, "g_log", message);
}

void trelLogger::writeLibraryAt(Level level, const std::string& loggerName, const std::string& file, int line,
                                const std::string& func, const std::string& message) {
    emitLibrary(level, loggerName, file, line, func, message);
}

// Applies the same tests as emit; the root level, which holds back library records only, is not
// consulted.
bool trelLogger::enabled(Level level) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return passes(level, s.consoleLevel) || (s.fileFd >= 0 && passes(level, s.fileLevel));
}

std::string logText(const std::string& v) { return v; }
// Without this overload a string literal would convert to bool and log as "True".
std::string logText(const char* v) { return v ? v : "None"; }
std::string logText(bool v) { return v ? "True" : "False"; }
std::string logText(const nlohmann::ordered_json& v) {
    // Invalid UTF-8 is replaced, as dump would otherwise throw out of a log call.
    return maskSecrets(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string formatLog(const std::string& fmt, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        // The NUL stands for "no placeholder here", which also covers a lone "%" at the end. A
        // placeholder without an argument left is copied as it is: "%s of %s" with only "3" gives
        // "3 of %s". Surplus arguments are dropped.
        char c = i + 1 < fmt.size() && fmt[i] == '%' ? fmt[i + 1] : '\0';
        if (c == '%') {
            out += '%';
            ++i;
        } else if ((c == 's' || c == 'd') && next < args.size()) {
            // Values come from anywhere; the log is read in a terminal.
            out += printable(args[next++], true);
            ++i;
        } else {
            out += fmt[i];
        }
    }
    return out;
}
