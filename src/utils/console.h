// Standard output shared by the main thread, the spinner and the console log
// output. Every write is unbuffered and atomic with respect to the others.
#pragma once
#include <atomic>
#include <string>

// Whether standard output is a terminal now: only a terminal shows the
// spinner and erases with backspaces.
bool stdoutIsTerminal();
// text as written where standard output is no terminal: without backspaces,
// which a file or the journal would keep as bytes (the journal shows such a
// line as a blob).
std::string withoutBackspaces(const std::string& text);
// Writes text (no line feed added) and flushes; backspaces only to a terminal.
void printRaw(const std::string& text);
// Writes text unless stop is set, deciding under the same lock as every other
// write: once stop is set and returned, nothing of this caller follows.
void printRawUnless(const std::atomic<bool>& stop, const std::string& text);
// Writes text followed by a line feed.
void print(const std::string& text);

// While one lives, every write above goes to it instead of standard output
// (the spinner's glyphs too): a step whose progress lines are of no interest
// once it succeeded (a repair of the watcher) keeps them, to show them only
// when it failed. Captures nest; the innermost takes the writes.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string text() const;

private:
    std::string text_;
    std::string* outer_ = nullptr;
};
