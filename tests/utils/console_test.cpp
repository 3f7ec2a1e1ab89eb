/*
 * Tests what happens to printed text on its way out. ConsoleCapture objects nest and hold back
 * what is printed while they live, and an output that is no terminal gets the text without its
 * backspaces. A StdoutCapture around the printing shows what really reaches standard output.
 */
#include "utils/console.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/capture.h"

namespace {

using testsupport::Output;
using testsupport::StdoutCapture;

TEST(ConsoleCaptureTest, WritesGoToTheInnermostCaptureAndNoneReachTheOutput) {
    StdoutCapture out;
    std::string outer, inner;
    print("before");
    {
        ConsoleCapture a;
        print("one");
        {
            ConsoleCapture b;
            printRaw("two");
            const std::atomic<bool> stopped{true}, running{false};
            // printRawUnless() prints when its flag is false: the true flag holds "never" back,
            // while "|" is appended to "two".
            printRawUnless(stopped, "never");
            printRawUnless(running, "|");
            inner = b.text();
        }
        print("three");
        outer = a.text();
    }
    print("after");
    EXPECT_EQ(inner, "two|");
    EXPECT_EQ(outer, "one\nthree\n");
    EXPECT_EQ(out.finish(), "before\nafter\n");
}

struct PlainCase {
    const char* written;
    const char* plain;
};

// The result words and the spinner's lines as a file or the journal gets them.
const PlainCase PLAIN_CASES[] = {
    {"\b\nAttempting direct VPN connection to SN (x) ...  ", "\nAttempting direct VPN connection to SN (x) ...  "},
    {"\bsucceeded.\n", "succeeded.\n"},
    {"\b\b\bFAILED!", "FAILED!"},
    {"no backspace at all\n", "no backspace at all\n"},
    {"\b", ""},
    {"", ""},
};

TEST(Console, WithoutBackspacesDropsEveryBackspaceAndNothingElse) {
    for (const auto& c : PLAIN_CASES) EXPECT_EQ(withoutBackspaces(c.written), c.plain) << c.written;
}

TEST(Console, APipeGetsThePlainTextAndATerminalEveryByte) {
    const std::string text = "\b\nAttempting ...  \b/\bsucceeded.\n";
    struct {
        Output output;
        bool terminal;
        std::string seen;
    } cases[] = {{Output::Pipe, false, "\nAttempting ...  /succeeded.\n"}, {Output::Terminal, true, text}};
    // Both rounds print the same text. The pipe loses its three backspaces but keeps the slash
    // that stood between two of them, hence "...  /succeeded."; the terminal gets the text
    // unchanged.
    for (const auto& c : cases) {
        StdoutCapture capture(c.output);
        const bool terminal = stdoutIsTerminal();
        printRaw(text);
        EXPECT_EQ(capture.finish(), c.seen);
        EXPECT_EQ(terminal, c.terminal);
    }
}

}  // namespace
