// Running system commands.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "utils/seam.h"

// How a program run ended, and what it wrote.
struct ProcessResult {
    enum class Ending { Exited, Signalled, NotStarted };
    Ending ending = Ending::NotStarted;
    // Exited: the exit status; Signalled: the signal's number; NotStarted: the
    // errno of the failed start (EINVAL for an empty argument vector or an
    // argument holding a null byte).
    int status = 0;
    // Its output stream (and error stream unless suppressed), invalid UTF-8
    // replaced by U+FFFD. NotStarted: why, as "<Kind> exception occured!!! args
    // = (...)" (the text shellCmdOutput gives after "ERROR: ").
    std::string output;

    bool succeeded() const { return ending == Ending::Exited && status == 0; }
};

// Runs argv directly, without any shell: argv[0] is looked up in PATH unless it
// holds a slash. Only descriptors 0, 1 and 2 reach the program; suppressErrors
// sends its error stream to DEVNULL, otherwise it is merged into the output.
// An interrupt ends the program, waits for it and throws KeyboardInterrupt.
ProcessResult runProgram(const std::vector<std::string>& argv, bool suppressErrors = false);

// shellCmdOutput runs a program as runProgram does, and gives its outcome as
// a text. Runs shellCmd through "/bin/bash -c" (useShell true). Result rules:
//  - status 0: the captured output, unchanged;
//  - other status or a signal, output with more than white space: "ERROR: " + output;
//  - other status or a signal, blank output: "";
//  - cannot be run at all: "ERROR: <Kind> exception occured!!! args = (errno, 'message')".
// supressErrors sends the error stream to DEVNULL, otherwise it is merged.
// Invalid UTF-8 is replaced by U+FFFD. An interrupt ends the command, waits for
// it and throws KeyboardInterrupt.
std::string shellCmdOutput(const std::string& shellCmd, bool supressErrors = false);
// Runs an argument vector directly, without any shell (useShell false).
std::string shellCmdOutput(const std::vector<std::string>& argv, bool supressErrors = false);

std::string trim(const std::string& s);

// What starts every program of runProgram and shellCmdOutput: the system by
// default; a unit test installs canned results with ScopedProgramRunner.
using ProgramRunner = std::function<ProcessResult(const std::vector<std::string>& argv, bool suppressErrors)>;
ProgramRunner& programRunner();

class ScopedProgramRunner : public Replacement<ProgramRunner> {
public:
    explicit ScopedProgramRunner(ProgramRunner replacement) : Replacement(programRunner(), std::move(replacement)) {}
};
