// The program's own shared modules (the cipher, the HTTPS transport, the ICE
// agent), opened when a run first needs them, so runs that encrypt nothing
// and talk to neither the gateway nor a device load neither libcrypto nor
// libcurl nor libnice and GLib.
#pragma once
#include <string>

// The directory the modules are read from: the installed program's fixed
// library directory, also for any copy or link of the program outside the
// build tree it was built in (a path fixed at build time); a program inside
// that tree reads them from the directory of its own executable. Never a
// path from the environment or the command line.
std::string moduleDirectory();

// The directory of the program's helper scripts (OpenVPN's up/down script),
// chosen the same way: the installed program's fixed one, or, inside the
// build tree, the running executable's own directory.
std::string helperDirectory();

// The path of the program's helper fileName in helperDirectory(), checked
// as a module is (for root: the file and every directory above it root's and
// writable by no one else, opened without following links) and, through that
// descriptor, a regular file its owner may run. An unsafe helper prints one
// line and ends the run (EndOfRun{1}); a missing one throws Failure.
std::string helperProgram(const std::string& fileName);

// The address of symbol in the module fileName, opened once and kept for
// the life of the process. For root the module and every directory above it
// must be root's and writable by no one else (see rootonly.h); it is opened
// without following links and loaded through that descriptor. An unsafe
// module, or one built for another interface version, prints one line and
// ends the run (EndOfRun{1}). Throws Failure when the module or the symbol
// cannot be found.
void* moduleSymbol(const std::string& fileName, const char* symbol);

// Opens the module fileName now, with the checks moduleSymbol makes for who
// runs now, and keeps that descriptor for moduleSymbol: a process about to
// give up root (and a child it forks later) then loads the file that was
// checked as root's, not one opened without root's checks. Throws, or ends
// the run, as moduleSymbol does.
void openModuleFile(const std::string& fileName);

// The modules' file names.
extern const char* const CRYPTO_MODULE;
extern const char* const HTTPS_MODULE;
extern const char* const ICE_MODULE;
