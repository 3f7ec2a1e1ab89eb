// Console prompts. Input is read unbuffered from standard input, one byte at a
// time, so that several prompts can share piped input.
#pragma once
#include <string>

// Prints prompt (no line feed) and returns the answer without its line feed.
// Throws Failure("EOF when reading a line") at end of input, KeyboardInterrupt
// on an interrupt.
std::string promptLine(const std::string& prompt);
// As promptLine, but with terminal echo switched off while reading; echo is
// restored on every way out. Prints the line feed the user's Enter did not echo.
std::string promptPassword(const std::string& prompt = "Password: ");
// Asks a yes/no question with promptLine. The answer is lower-cased first; with
// defaultYes ("(Y*/N)") only "n" means no, otherwise ("(Y/N*)") only "y" means yes.
bool askYesNo(const std::string& prompt, bool defaultYes);
