// The operating system's name as the system's release files give it.
#pragma once
#include <string>

// PRETTY_NAME of /etc/os-release, or else of /usr/lib/os-release, unquoted;
// "Linux" when the file gives none; "" when neither file can be read.
std::string osPrettyName();

// The PRETTY_NAME of os-release text, with shell-style quotes and escapes undone.
std::string prettyNameOf(const std::string& osRelease);
