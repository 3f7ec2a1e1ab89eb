// Processes found by reading /proc, and signalled by process id.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// Processes whose name is `name` and one of whose arguments (after the program)
// is exactly `argument`. A command line that merely mentions both words, a
// pattern or a file name never counts.
std::vector<pid_t> processesNamed(const std::string& name, const std::string& argument);

// The argument vector of a process; empty when it has ended or cannot be read.
std::vector<std::string> processArguments(pid_t pid);

// Sends sig to each process; one that has ended already is no error.
void signalEach(const std::vector<pid_t>& pids, int sig);
