// Program logging: the logger "vorlanLogger" and the root logger share two
// outputs, `console` (standard output, CRITICAL by default) and `debugLogFile`
// (LOG_PATH + "vorlan-sase.log", WARNING by default).
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
const char* levelName(Level level);

// Where a log statement stands in the source.
struct LogSite {
    const char* file;
    int line;
    const char* func;
};

class trelLogger {
public:
    // Runs the first-use setup (log directory, ownership, open the log file)
    // when the named logger has no outputs yet. Throws Failure if that fails.
    explicit trelLogger(const std::string& loggerName = "vorlanLogger");
    std::string instance;  // name of the logger this holder stands for

    // Lowers the root logger to DEBUG and one output ("c"/"console" or
    // "f"/"file") to DEBUG.
    static void levelSwitch(const std::string& logging);

    // Writes a finished message through the program logger.
    static void write(Level level, const LogSite& site, const std::string& message);
    // As write, at ERROR, followed by a stack trace on the next lines.
    static void writeWithTrace(const LogSite& site, const std::string& message,
                               const std::string& trace);
    // Library messages (GLib, libnice) go to the root logger under their own name.
    static void writeLibrary(Level level, const std::string& loggerName, const std::string& message);
    // As writeLibrary, with the library's own source position ("" and 0 when unknown).
    static void writeLibraryAt(Level level, const std::string& loggerName, const std::string& file, int line,
                               const std::string& func, const std::string& message);
    // A library whose own debug lines must follow the root logger's level:
    // enable is called now when the root logger is at DEBUG, else by levelSwitch.
    static void onRootDebug(void (*enable)());
    // True when a message of this level from the program logger reaches an output.
    static bool enabled(Level level);
};

// Text of one argument in a log line: strings as they are, numbers in decimal,
// booleans as True/False, JSON values masked and dumped on one line.
std::string logText(const std::string& v);
std::string logText(const char* v);
std::string logText(bool v);
std::string logText(const nlohmann::ordered_json& v);
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>>
std::string logText(T v) { return std::to_string(v); }

// Fills "%s" / "%d" placeholders in order ("%%" is a literal percent sign).
std::string formatLog(const std::string& fmt, const std::vector<std::string>& args);

template <typename... A>
void logAt(Level level, const LogSite& site, const std::string& fmt, const A&... args) {
    if (!trelLogger::enabled(level)) return;
    trelLogger::write(level, site, sizeof...(A) ? formatLog(fmt, {logText(args)...}) : fmt);
}

#define TREL_SITE LogSite{__FILE__, __LINE__, __func__}
#define LOG_DEBUG(...) logAt(Level::DEBUG, TREL_SITE, __VA_ARGS__)
#define LOG_INFO(...) logAt(Level::INFO, TREL_SITE, __VA_ARGS__)
#define LOG_WARNING(...) logAt(Level::WARNING, TREL_SITE, __VA_ARGS__)
#define LOG_ERROR(...) logAt(Level::ERROR, TREL_SITE, __VA_ARGS__)
#define LOG_CRITICAL(...) logAt(Level::CRITICAL, TREL_SITE, __VA_ARGS__)
