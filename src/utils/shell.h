// Running system commands.
#pragma once
#include <string>
#include <vector>

// Runs shellCmd through "/bin/bash -c" (useShell true). Result rules:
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
