// The environment of a run as root: only what the run needs of the caller's.
#pragma once
#include <string>
#include <utility>
#include <vector>

// The PATH of a root run: system directories only.
constexpr const char* ROOT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

// True for a variable a root run keeps from its caller: the terminal, the
// language, the C library's locale categories (LC_ALL, LC_CTYPE, ... by
// name, not every LC_ name) and time zone, the proxies libcurl reads, what sudo and pkexec
// say of the caller, USER (getUser checks it against the caller's ids) and
// VORLAN_SASE_SETTINGS (used only for a file root alone can change).
bool allowedForRoot(const std::string& name);

// The allowed entries of an environment ("NAME=value" texts, ended by a null
// pointer, as environ), as name and value, in their order; of a name given
// more than once the first, which getenv would have read.
std::vector<std::pair<std::string, std::string>> allowedEntries(const char* const* entries);

// When the effective user is root, replaces the environment by the allowed
// variables the caller set (allowedEntries) and ROOT_PATH; otherwise leaves it alone. Called
// first thing in main, before any library or module reads a variable (a
// library's configuration or key-log file would otherwise be the caller's)
// and before any program is started.
void keepOnlyAllowedEnvironment();
