// UTF-8 checks for bytes that come from outside (command output, decrypted text).
#pragma once
#include <string>

bool isValidUtf8(const std::string& bytes);
// Replaces every maximal invalid subsequence by U+FFFD, as a lenient decoder does.
std::string replaceInvalidUtf8(const std::string& bytes);
