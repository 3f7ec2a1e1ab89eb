// UTF-8 checks for bytes that come from outside (command output, decrypted text).
#pragma once
#include <string>

bool isValidUtf8(const std::string& bytes);
// Length of the valid UTF-8 sequence that starts at bytes[i], 0 when none does.
size_t utf8SequenceLength(const std::string& bytes, size_t i);
// Replaces every maximal invalid subsequence by U+FFFD, as a lenient decoder does.
std::string replaceInvalidUtf8(const std::string& bytes);
// Lower case of UTF-8 text, character by character, for all of Unicode (the
// C.UTF-8 mapping, whatever the process locale); bytes that are not UTF-8 stay as they are.
std::string lowerText(const std::string& text);
