// Exception types that decide how a run ends.
#pragma once
#include <stdexcept>
#include <string>

// Any failure the program raises itself. Captures the call stack where it was
// thrown so the unexpected-termination path can log it.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& what);
    const std::string& stackTrace() const { return trace_; }

private:
    std::string trace_;
};

// The end-of-run signal: stops the run on purpose. Status 0 for a user's choice
// or a refusal, 1 for a failure. Deliberately not a std::exception, so that
// generic handlers never swallow it.
struct EndOfRun {
    int status;
};

// The status of a run ended by what no retry can mend, only a person: the
// credentials refused or missing, the device refused by the gateway. A
// service manager must not start such a run again (RestartPreventExitStatus=):
// it would only log in with the same refused credentials again and again.
constexpr int UNRECOVERABLE_STATUS = 3;

// A keyboard interrupt (SIGINT) noticed at a prompt, wait, poll or command.
struct KeyboardInterrupt {};

// Frames captured with backtrace() as text, outermost call first (as a reader
// follows the calls down to the failure), one "  at ..." line per frame.
std::string stackTraceOf(void* const* frames, int count);

// What the unexpected-termination path logs about a failure that is not
// an end-of-run signal: its type and text, then its call stack where it has one.
std::string failureReport(const std::exception& e);

// The current call stack as text, one frame per line (best effort).
std::string currentStackTrace();
