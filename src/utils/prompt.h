// Console prompts. Input is read unbuffered from standard input, one byte at a
// time, so that several prompts can share piped input.
#pragma once
#include <functional>
#include <string>

#include "utils/seam.h"

// How a prompt source says that nobody answered: standard input ended before
// a line feed, or no byte came within the idle limit.
struct InputEnded {};
struct InputIdle {};

// Seconds a prompt waits for the next byte of its answer before it gives up.
constexpr int DEFAULT_PROMPT_IDLE_SECONDS = 60;
void setPromptIdleLimit(int seconds);
int promptIdleLimit();

// Unattended runs (--batch) ask nothing: a yes/no prompt takes its marked
// default, any other prompt ends the run.
void answerPromptsUnattended(bool unattended);

// Prints prompt (no line feed) and returns the answer without its line feed.
// Nobody to answer ends the run (EndOfRun) after one line that names the
// prompt: status 2 when unattended (the line adds hint, how to give the
// answer on the command line, when there is one), status 1 at the end of
// input and after the idle limit. Throws KeyboardInterrupt on an interrupt.
std::string promptLine(const std::string& prompt, const std::string& hint = "");
// As promptLine, but with terminal echo switched off while reading; echo is
// restored on every way out. Prints the line feed the user's Enter did not echo.
std::string promptPassword(const std::string& prompt = "Password: ", const std::string& hint = "");
// Asks a yes/no question. The answer is lower-cased first; with defaultYes
// ("(Y*/N)") only "n" means no, otherwise ("(Y/N*)") only "y" means yes.
// Unattended, or at the end of input, it takes the default and says so on
// the prompt's line; after the idle limit it ends the run as promptLine does.
bool askYesNo(const std::string& prompt, bool defaultYes);

// The prompt as a line names it: its last line, without the closing ": "
// ("\nUsername: " is "Username").
std::string promptLabel(const std::string& prompt);

// Where the prompts get their answers: each function shows its prompt and
// returns the answer, or throws InputEnded or InputIdle. The default reads
// the terminal as described above; a unit test installs a script with
// ScopedPromptSource.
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
