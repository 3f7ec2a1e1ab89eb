// The program's own shared modules (the cipher, the HTTPS transport, the ICE
// agent), opened when a run first needs them, so runs that encrypt nothing
// and talk to neither the gateway nor a device load neither libcrypto nor
// libcurl nor libnice and GLib.
#pragma once
#include <string>

// The directory the modules are read from: the installed program's fixed
// library directory, or, for any other copy of the program (a build tree),
// the directory of the running executable itself. Never a path from the
// environment or the command line.
std::string moduleDirectory();

// The directory of the program's helper scripts (OpenVPN's up/down script),
// chosen the same way: the installed program's fixed one, or the running
// executable's own directory.
std::string helperDirectory();

// The address of symbol in the module fileName, opened once and kept for
// the life of the process. Throws Failure when either cannot be found.
void* moduleSymbol(const std::string& fileName, const char* symbol);
