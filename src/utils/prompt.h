// Console prompts. Input is read unbuffered from standard input, one byte at a
// time, so that several prompts can share piped input.
#pragma once
#include <functional>
#include <string>

#include "utils/seam.h"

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

// Where the prompts get their answers: each function shows its prompt and
// returns the answer, with the contract of promptLine and promptPassword. The
// default reads the terminal as described above; a unit test installs a
// script with ScopedPromptSource.
struct PromptSource {
    std::function<std::string(const std::string& prompt)> line;
    std::function<std::string(const std::string& prompt)> password;
};
// The source the prompts use now.
PromptSource& promptSource();

class ScopedPromptSource : public Replacement<PromptSource> {
public:
    explicit ScopedPromptSource(PromptSource replacement) : Replacement(promptSource(), std::move(replacement)) {}
};
