#include "utils/log.h"

#include <fcntl.h>
#include <glib.h>
#include <nice/nice.h>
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
#include "utils/safefile.h"
#include "utils/user.h"

namespace {

const char* const PROGRAM_LOGGER = "vorlanLogger";
const char* const LOG_FILE_NAME = "vorlan-sase.log";

// The two outputs are shared by the program logger and the root logger, so
// one set of levels and one open file serve both.
struct LogState {
    std::mutex mutex;
    Level rootLevel = Level::CRITICAL;
    Level consoleLevel = Level::CRITICAL;
    Level fileLevel = Level::WARNING;
    int fileFd = -1;
    bool writeFailed = false;  // the one line about an unwritable log was printed
    bool configured = false;
    bool glibRouted = false;
};

LogState& state() {
    static LogState instance;
    return instance;
}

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
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(s.fileFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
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
    if (passes(record.level, s.consoleLevel)) print(briefLine(record, time));
    if (s.fileFd >= 0 && passes(record.level, s.fileLevel)) appendToFile(s, debugLine(record, time) + "\n");
}

// The STUN code of the ICE library prints message-integrity keys and ICE
// passwords in its debug lines; they never reach our outputs.
std::string maskLibrarySecrets(const std::string& message) {
    static const std::regex password(R"((password[^:]*:\s*')[^']*('))", std::regex::icase);
    static const std::regex key(R"((\bkey\s*:\s*)\S+)", std::regex::icase);
    return std::regex_replace(std::regex_replace(message, password, "$1***$2"), key, "$1***");
}

void emitLibrary(Level level, const std::string& name, const std::string& file, int line, const std::string& func,
                 const std::string& message) {
    {
        LogState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!passes(level, s.rootLevel)) return;
    }
    emit(Record{level, name, file.empty() ? name : baseName(file), line, func, maskLibrarySecrets(message)});
}

void firstUseSetup() {
    const std::string logFile = LOG_PATH + LOG_FILE_NAME;
    safeMakeDirs(LOG_PATH);
    safeGiveToUser(CACHE_PATH);
    safeGiveToUser(LOG_PATH);
    // Created and handed over before it is opened, so it never belongs to root.
    safeTouch(logFile);
    safeGiveToUser(logFile);
    int fd = safeOpenFile(logFile, O_WRONLY | O_APPEND);
    if (fd < 0) throw Failure("Cannot open " + logFile + ": " + std::strerror(errno));
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fileFd = fd;
    s.configured = true;
}

Level fromGLib(GLogLevelFlags flags) {
    if (flags & G_LOG_LEVEL_ERROR) return Level::CRITICAL;
    if (flags & G_LOG_LEVEL_CRITICAL) return Level::ERROR;
    if (flags & G_LOG_LEVEL_WARNING) return Level::WARNING;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::INFO;
    return Level::DEBUG;
}

std::string domainName(const char* domain) { return domain && *domain ? domain : "root"; }

void onGLibMessage(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
    std::string name = domainName(domain);
    emitLibrary(fromGLib(flags), name, "", 0, "g_log", message ? message : "");
}

std::string fieldText(const GLogField& field) {
    const char* value = static_cast<const char*>(field.value);
    if (!value) return {};
    return field.length < 0 ? std::string(value) : std::string(value, static_cast<size_t>(field.length));
}

// Structured messages bypass g_log's handlers; they carry their own source position.
GLogWriterOutput onGLibStructured(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string domain, message, file, func;
    int line = 0;
    for (gsize i = 0; i < count; ++i) {
        std::string key = fields[i].key;
        if (key == "GLIB_DOMAIN") domain = fieldText(fields[i]);
        else if (key == "MESSAGE") message = fieldText(fields[i]);
        else if (key == "CODE_FILE") file = fieldText(fields[i]);
        else if (key == "CODE_LINE") line = std::atoi(fieldText(fields[i]).c_str());
        else if (key == "CODE_FUNC") func = fieldText(fields[i]);
    }
    std::string name = domainName(domain.c_str());
    emitLibrary(fromGLib(flags), name, file, line, func.empty() ? "g_log" : func, message);
    return G_LOG_WRITER_HANDLED;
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

void trelLogger::levelSwitch(const std::string& logging) {
    bool routed;
    {
        LogState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.rootLevel = Level::DEBUG;
        if (logging == "c" || logging == "console") s.consoleLevel = Level::DEBUG;
        if (logging == "f" || logging == "file") s.fileLevel = Level::DEBUG;
        routed = s.glibRouted;
    }
    if (routed) nice_debug_enable(TRUE);
}

void trelLogger::write(Level level, const LogSite& site, const std::string& message) {
    emit(Record{level, PROGRAM_LOGGER, baseName(site.file ? site.file : ""), site.line, site.func ? site.func : "",
                message});
}

void trelLogger::writeWithTrace(const LogSite& site, const std::string& message, const std::string& trace) {
    std::string stack = trace;
    while (!stack.empty() && stack.back() == '\n') stack.pop_back();
    write(Level::ERROR, site, stack.empty() ? message : message + "\n" + stack);
}

void trelLogger::writeLibrary(Level level, const std::string& loggerName, const std::string& message) {
    emitLibrary(level, loggerName, "", 0, "g_log", message);
}

bool trelLogger::enabled(Level level) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return passes(level, s.consoleLevel) || (s.fileFd >= 0 && passes(level, s.fileLevel));
}

std::string logText(const std::string& v) { return v; }
std::string logText(const char* v) { return v ? v : "None"; }
std::string logText(bool v) { return v ? "True" : "False"; }
std::string logText(const nlohmann::ordered_json& v) {
    return maskSecrets(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string formatLog(const std::string& fmt, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = i + 1 < fmt.size() && fmt[i] == '%' ? fmt[i + 1] : '\0';
        if (c == '%') {
            out += '%';
            ++i;
        } else if ((c == 's' || c == 'd') && next < args.size()) {
            out += args[next++];
            ++i;
        } else {
            out += fmt[i];
        }
    }
    return out;
}

void routeGLibLogging() {
    {
        LogState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.glibRouted) return;
        s.glibRouted = true;
    }
    const auto everything = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"libnice", "libnice-stun", "GLib", "GLib-GObject", "GLib-GIO"}) {
        g_log_set_handler(domain, everything, onGLibMessage, nullptr);
    }
    g_log_set_default_handler(onGLibMessage, nullptr);
    g_log_set_writer_func(onGLibStructured, nullptr, nullptr);
    if (rootIsDebug()) nice_debug_enable(TRUE);
}
