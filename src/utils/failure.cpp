/*
 * Turns call stacks into readable text and gives each Failure its own when it is constructed.
 * Addresses from backtrace() become symbol strings, which are demangled one by one; a frame that
 * cannot be demangled keeps its raw text.
 */
#include "utils/failure.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace {

// "module(mangled+0x1f) [0x...]" -> the same with the symbol demangled.
std::string demangleFrame(const std::string& frame) {
    auto open = frame.find('(');
    auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    // "app(_Z3foov+0x1f)" yields "_Z3foov" and becomes "app(foo()+0x1f)"; "app(+0x1f)" names no
    // symbol and is returned as it is.
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
    std::string mangled = frame.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !plain) return frame;
    return frame.substr(0, open + 1) + plain.get() + frame.substr(plus);
}

std::string captureStack(int skip) {
    void* frames[64];
    int count = backtrace(frames, 64);
    // The innermost frames stand first, so skip drops the capturing code itself. A stack no deeper
    // than skip gives a count of 0 or less, answered with empty text.
    return stackTraceOf(frames + skip, count - skip);
}

}  // namespace

std::string stackTraceOf(void* const* frames, int count) {
    if (count <= 0) return {};
    // The strings share one block with the array, so a single free releases them.
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    if (!symbols) return {};
    std::string text;
    for (int i = count - 1; i >= 0; --i) text += "  at " + demangleFrame(symbols.get()[i]) + "\n";
    return text;
}

Failure::Failure(const std::string& what) : std::runtime_error(what), trace_(captureStack(2)) {}

std::string currentStackTrace() { return captureStack(2); }

std::string failureReport(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
    // Through the reference, typeid gives the thrown object's actual class, not std::exception.
    const std::string type = status == 0 && plain ? plain.get() : typeid(e).name();
    std::string report = type + ": " + e.what() + "\n";
    // Only the program's own failures know where they were raised.
    if (const auto* failure = dynamic_cast<const Failure*>(&e)) report += failure->stackTrace();
    return report;
}
