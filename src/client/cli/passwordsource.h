// The password given through --read-password: from a file of the invoking
// user's or from standard input, so that it never stands on a command line
// (which every user of the machine can read).
#pragma once
#include <string>

// Why the password could not be taken from its source, for the one line
// the run ends with.
struct PasswordSourceError {
    std::string reason;
};

// Standard input, or a file named by a path, relative ones from the
// working directory.
constexpr const char* STANDARD_INPUT_SOURCE = "-";

// The first line of source, without its line feed, at most MAX_PASSWORD_BYTES.
// The run is root's and the file is the user's: it is opened without
// following links below the user's home (safeOpenFile) and read only when it
// is a regular file with one link that the invoking user owns, so that no
// file of another user or of root's ever becomes a password sent to a
// gateway the command line may name. Standard input must not be a terminal
// (the password would be echoed) and gets the prompts' idle limit. Throws
// PasswordSourceError.
std::string readPasswordSource(const std::string& source);

constexpr size_t MAX_PASSWORD_BYTES = 4096;

// The password in text: its first line, without its line end (LF or CR LF); a text
// without a line feed is all of it. Throws PasswordSourceError when it
// holds no password.
std::string firstLinePassword(const std::string& text);
