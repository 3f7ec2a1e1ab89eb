// Standard output shared by the main thread, the spinner and the console log
// output. Every write is unbuffered and atomic with respect to the others.
#pragma once
#include <string>

// Writes text as it is (no line feed added) and flushes.
void printRaw(const std::string& text);
// Writes text followed by a line feed.
void print(const std::string& text);
