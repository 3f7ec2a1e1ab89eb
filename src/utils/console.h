// Standard output shared by the main thread, the spinner and the console log
// output. Every write is unbuffered and atomic with respect to the others.
#pragma once
#include <atomic>
#include <string>

// Writes text as it is (no line feed added) and flushes.
void printRaw(const std::string& text);
// Writes text unless stop is set, deciding under the same lock as every other
// write: once stop is set and returned, nothing of this caller follows.
void printRawUnless(const std::atomic<bool>& stop, const std::string& text);
// Writes text followed by a line feed.
void print(const std::string& text);
