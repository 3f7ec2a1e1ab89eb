#include "utils/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/capture.h"

namespace {

// Standard output pointed at a file for the test's length.
class StdoutToFile {
public:
    StdoutToFile() : path_(testing::TempDir() + "console_test.out") {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        std::FILE* f = std::fopen(path_.c_str(), "w");
        ::dup2(::fileno(f), STDOUT_FILENO);
        std::fclose(f);
    }
    ~StdoutToFile() { restore(); }
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

TEST(ConsoleCaptureTest, WritesGoToTheInnermostCaptureAndNoneReachTheOutput) {
    StdoutToFile out;
    std::string outer, inner;
    print("before");
    {
        ConsoleCapture a;
        print("one");
        {
            ConsoleCapture b;
            printRaw("two");
            const std::atomic<bool> stopped{true}, running{false};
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
    EXPECT_EQ(out.text(), "before\nafter\n");
}

using testsupport::Output;
using testsupport::StdoutCapture;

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
    for (const auto& c : cases) {
        StdoutCapture capture(c.output);
        const bool terminal = stdoutIsTerminal();
        printRaw(text);
        EXPECT_EQ(capture.finish(), c.seen);
        EXPECT_EQ(terminal, c.terminal);
    }
}

}  // namespace
