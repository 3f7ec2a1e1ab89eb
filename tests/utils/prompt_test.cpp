/*
 * Tests the prompts from the question printed to the answer, or to the exception that ends the
 * run. Input comes from three kinds of source: a pipe or a pseudo-terminal put in place of
 * standard input, or a script that replaces the prompt source and leaves standard input alone.
 * Where a prompt has to be disturbed while it waits, a helper thread types or sends the signal,
 * and the test joins it before its locals go. The idle limit and the unattended mode outlast a
 * single prompt, so their fixtures reset them after each test.
 */
#include "utils/prompt.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>

#include <atomic>
#include <thread>

#include "support/accounts.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/files.h"
#include "support/interrupt_fixture.h"
#include "support/scripted_prompts.h"
#include "utils/failure.h"
#include "utils/interrupt.h"

namespace {

using testsupport::InterruptFixture;

using testsupport::StdoutCapture;

// Replaces standard input for the duration of a test.
class StdinSwap {
public:
    // The duplicate keeps the original input open while descriptor 0 refers to fd. The caller
    // still owns fd and may close it at once, since descriptor 0 is a reference of its own.
    explicit StdinSwap(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
    ~StdinSwap() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

// Standard input fed from a pipe holding text (closed afterwards: EOF follows).
class PipedInput {
public:
    // The text is written before anyone reads, so it has to fit in the pipe's buffer or the write
    // would block. With closeAfter false the write end stays open, and a reader that has used up
    // the text meets silence instead of the end of input.
    explicit PipedInput(const std::string& text, bool closeAfter = true) {
        int fds[2];
        if (pipe(fds) != 0) return;
        ssize_t ignored = write(fds[1], text.data(), text.size());
        (void)ignored;
        writeEnd_ = fds[1];
        if (closeAfter) closeWriter();
        swap_ = std::make_unique<StdinSwap>(fds[0]);
        close(fds[0]);
    }
    ~PipedInput() {
        // Resetting the swap first brings the original standard input back before the pipe's write
        // end is closed.
        swap_.reset();
        closeWriter();
    }
    void closeWriter() {
        if (writeEnd_ >= 0) close(writeEnd_);
        // The -1 makes a second call harmless: the destructor calls this again after the
        // constructor may already have closed the end.
        writeEnd_ = -1;
    }

private:
    int writeEnd_ = -1;
    std::unique_ptr<StdinSwap> swap_;
};

TEST(PromptLine, ReadsOneLineAndLeavesTheRestOfTheInput) {
    PipedInput input("first\nsecond\nrest for others\n");
    StdoutCapture capture;
    EXPECT_EQ(promptLine("Choose: "), "first");
    EXPECT_EQ(promptLine("Again: "), "second");
    EXPECT_EQ(capture.finish(), "Choose: Again: ");
    // What is left shows that the prompts read no further than their own line feeds; a reader that
    // buffered ahead would have taken these bytes too.
    EXPECT_EQ(testsupport::drain(STDIN_FILENO), "rest for others\n");
}

// The status a run ends with, and what it printed; -1 when it did not end.
struct Ending {
    int status = -1;
    std::string printed;
};

// Catches EndOfRun alone, so an interrupt or another failure still reaches the test. The output is
// collected after the catch and so includes the closing line.
Ending endingOf(const std::function<void()>& ask) {
    StdoutCapture capture;
    Ending ending;
    try {
        ask();
    } catch (const EndOfRun& end) {
        ending.status = end.status;
    }
    ending.printed = capture.finish();
    return ending;
}

TEST(PromptLine, EndOfInputEndsTheRunWithOneLineNamingThePrompt) {
    // Text that ends without a line feed does not count as an answer: it ends the run just as
    // empty input does.
    for (const char* text : {"", "no line feed"}) {
        PipedInput input(text);
        const Ending ending = endingOf([] { promptLine("\nUsername: "); });
        EXPECT_EQ(ending.status, 1) << text;
        EXPECT_EQ(ending.printed, "\nUsername: \nThe input ended before an answer to \"Username\". Exiting ...\n");
    }
}

// The idle limit: a prompt whose input stays open and silent gives up.
class IdleLimit : public ::testing::Test {
protected:
    // One second keeps the tests short and shows up in the messages as "within 1 s".
    void SetUp() override { setPromptIdleLimit(1); }
    void TearDown() override { setPromptIdleLimit(DEFAULT_PROMPT_IDLE_SECONDS); }
};

// The yes/no case has a default of no, yet silence does not select it: the run ends with status 1
// as for the others. That differs from the end of input, where the default is taken.
TEST_F(IdleLimit, EndsEveryKindOfPromptWithStatusOneAndOneLine) {
    struct Case {
        const char* name;
        std::function<void()> ask;
        const char* printed;
    } cases[] = {
        {"line", [] { promptLine("\nSelection (1): "); },
         "\nSelection (1): \nNo answer to \"Selection (1)\" within 1 s. Exiting ...\n"},
        {"password", [] { promptPassword(); }, "Password: \nNo answer to \"Password\" within 1 s. Exiting ...\n"},
        {"yes/no", [] { askYesNo("\nDo you want to log out? (Y/N*): ", false); },
         "\nDo you want to log out? (Y/N*): \nNo answer to \"Do you want to log out? (Y/N*)\" within 1 s. "
         "Exiting ...\n"},
    };
    for (const auto& c : cases) {
        PipedInput input("", false);  // open but silent
        const Ending ending = endingOf(c.ask);
        EXPECT_EQ(ending.status, 1) << c.name;
        EXPECT_EQ(ending.printed, c.printed) << c.name;
    }
}

TEST_F(IdleLimit, CountsFromTheLastByteNotFromThePrompt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    StdinSwap swap(fds[0]);
    close(fds[0]);
    // Slower in all than the limit, but never a whole second without a byte.
    std::thread typist([w = fds[1]] {
        // Three bytes 0.6 s apart take 1.8 s in all, beyond the limit of 1 s, while each single
        // gap stays below it.
        for (char c : std::string("al\n")) {
            usleep(600000);
            ssize_t ignored = write(w, &c, 1);
            (void)ignored;
        }
        close(w);
    });
    StdoutCapture capture;
    std::string answer;
    // An exception leaving the test here would destroy the thread before its join, which
    // terminates the process; the macro turns it into an ordinary test failure.
    EXPECT_NO_THROW(answer = promptLine("Username: "));
    typist.join();
    EXPECT_EQ(answer, "al");
}

TEST(PromptPassword, ReadsPlainlyWhenInputIsNoTerminal) {
    PipedInput input("s3cret\n");
    StdoutCapture capture;
    EXPECT_EQ(promptPassword(), "s3cret");
    EXPECT_EQ(capture.finish(), "Password: ");
}

// A pseudo-terminal as standard input; the test plays the user at the master side.
class TerminalInput {
public:
    TerminalInput() {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master_);
        unlockpt(master_);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        termios settings{};
        tcgetattr(slave_, &settings);
        // Echo has to be on at the start, or actWhenEchoOff() would act before the prompt had done
        // anything. ICANON gives line input, in which a line feed completes the answer and Ctrl-D
        // means end of input.
        settings.c_lflag |= ECHO | ICANON;
        tcsetattr(slave_, TCSANOW, &settings);
        swap_ = std::make_unique<StdinSwap>(slave_);
    }
    ~TerminalInput() {
        swap_.reset();
        close(slave_);
        close(master_);
    }
    bool echoOn() const {
        termios settings{};
        // The settings belong to the terminal and not to a descriptor, so a change the prompt
        // makes through standard input is visible here.
        tcgetattr(slave_, &settings);
        return settings.c_lflag & ECHO;
    }
    // Acts once the program has switched echo off, as a user at a prompt would.
    std::thread actWhenEchoOff(std::function<void()> action) {
        return std::thread([this, action] {
            // Looks every 5 ms, at most 2000 times, so after about 10 s the action runs even if
            // echo never goes off, and the test fails instead of hanging. The thread uses this
            // object and must be joined before it is destroyed.
            for (int i = 0; i < 2000 && echoOn(); ++i) usleep(5000);
            action();
        });
    }
    void type(const std::string& text) {
        ssize_t ignored = write(master_, text.data(), text.size());
        (void)ignored;
    }
    std::string echoed() {
        std::string text;
        pollfd p{master_, POLLIN, 0};
        char buffer[256];
        // The master side gives no sign that the echo is complete, so 200 ms without a byte counts
        // as the end.
        while (poll(&p, 1, 200) > 0) {
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::unique_ptr<StdinSwap> swap_;
};

TEST(PromptPassword, SwitchesEchoOffOnATerminalAndBackOn) {
    TerminalInput terminal;
    StdoutCapture capture;
    std::thread user = terminal.actWhenEchoOff([&] { terminal.type("hunter2\n"); });
    std::string answer = promptPassword();
    user.join();
    EXPECT_EQ(answer, "hunter2");
    EXPECT_TRUE(terminal.echoOn());
    EXPECT_EQ(terminal.echoed().find("hunter2"), std::string::npos) << "the password was echoed";
    // The line feed after the prompt comes from the program: with echo off, the user's own Enter
    // does not move the cursor on. The piped case above prints none.
    EXPECT_EQ(capture.finish(), "Password: \n");
}

TEST(PromptPassword, RestoresEchoAtEndOfInput) {
    TerminalInput terminal;
    StdoutCapture capture;
    // Byte 4 is Ctrl-D, which on an empty line makes the read return nothing, as at the end of a
    // file.
    std::thread user = terminal.actWhenEchoOff([&] { terminal.type("\x04"); });
    EXPECT_THROW(promptPassword(), EndOfRun);
    user.join();
    EXPECT_TRUE(terminal.echoOn());
}

TEST_F(InterruptFixture, RestoresEchoWhenInterrupted) {
    TerminalInput terminal;
    StdoutCapture capture;
    pthread_t main = pthread_self();
    // The signal is aimed at the thread that waits in the prompt; raise() in the helper would
    // signal the helper itself.
    std::thread user = terminal.actWhenEchoOff([main] { pthread_kill(main, SIGINT); });
    EXPECT_THROW(promptPassword(), KeyboardInterrupt);
    user.join();
    EXPECT_TRUE(terminal.echoOn());
}

TEST_F(InterruptFixture, PromptWaitingForInputEndsWithTheInterrupt) {
    PipedInput input("", false);  // open but silent
    StdoutCapture capture;
    pthread_t main = pthread_self();
    std::thread sender([main] {
        // Gives the prompt time to start waiting, so that the signal arrives in the middle of the
        // wait.
        usleep(100000);
        pthread_kill(main, SIGINT);
    });
    EXPECT_THROW(promptLine("> "), KeyboardInterrupt);
    sender.join();
}

using testsupport::ScriptedPrompts;

// The exact single letter against the default is what changes the result. "no" and " n" leave a
// default of yes standing, and "yes" and "y " a default of no; an odd answer does not make the
// prompt ask again.
TEST(AskYesNo, AnswersAgainstTheDefault) {
    struct Case {
        const char* answer;
        bool defaultYes, expected;
    } cases[] = {
        {"y", true, true},    {"Y", true, true},     {"n", true, false},  {"N", true, false},
        {"", true, true},     {"no", true, true},    {"yes", true, true}, {" n", true, true},
        {"y", false, true},   {"Y", false, true},    {"n", false, false}, {"", false, false},
        {"yes", false, false}, {"y ", false, false}, {"x", false, false},
    };
    for (const auto& c : cases) {
        ScriptedPrompts script({c.answer});
        StdoutCapture capture;
        EXPECT_EQ(askYesNo("Remember? (Y/N*) ", c.defaultYes), c.expected)
            << "answer \"" << c.answer << "\", default " << (c.defaultYes ? "yes" : "no");
        EXPECT_EQ(capture.finish(), "Remember? (Y/N*) ");
        EXPECT_EQ(script.left(), 0u);
    }
}

TEST(ScriptedPrompts, RecordsThePromptsInOrderAndPrintsThemAsPipedInputWould) {
    ScriptedPrompts script({"alice", "s3cret", "2"});
    StdoutCapture capture;
    EXPECT_EQ(promptLine("Username: "), "alice");
    EXPECT_EQ(promptPassword(), "s3cret");
    EXPECT_EQ(promptLine("Choose: "), "2");
    EXPECT_EQ(capture.finish(), "Username: Password: Choose: ");
    EXPECT_EQ(script.asked(), (std::vector<std::string>{"Username: ", "Password: ", "Choose: "}));
}

TEST(ScriptedPrompts, RunningOutIsTheEndOfInput) {
    ScriptedPrompts script({"only"});
    StdoutCapture capture;
    EXPECT_EQ(promptLine("> "), "only");
    // The script throws InputEnded, which the prompt turns into EndOfRun. The prompt is recorded
    // before the throw, so the list below also holds the two that got no answer.
    EXPECT_THROW(promptLine("> "), EndOfRun);
    EXPECT_THROW(promptPassword(), EndOfRun);
    EXPECT_EQ(script.asked(), (std::vector<std::string>{"> ", "> ", "Password: "}));
}

// At the end of input a yes/no prompt takes its marked default, on its own line.
TEST(AskYesNo, EndOfInputTakesTheMarkedDefaultAndSaysSo) {
    for (bool defaultYes : {true, false}) {
        ScriptedPrompts script({});
        StdoutCapture capture;
        // The question's text is the same in both rounds, so the default comes from the argument
        // and not from the star in the prompt.
        EXPECT_EQ(askYesNo("\nKeep? (Y/N*): ", defaultYes), defaultYes);
        EXPECT_EQ(capture.finish(), std::string("\nKeep? (Y/N*): ") + (defaultYes ? "Y" : "N") +
                                        " (the input has ended)\n");
    }
}

class Unattended : public ::testing::Test {
protected:
    // The switch holds for later prompts too, so TearDown() has to turn it off again for the tests
    // that expect answers to be read.
    void SetUp() override { answerPromptsUnattended(true); }
    void TearDown() override { answerPromptsUnattended(false); }
};

TEST_F(Unattended, YesNoTakesTheMarkedDefaultWithoutReading) {
    for (bool defaultYes : {true, false}) {
        ScriptedPrompts script({"y", "n"});
        StdoutCapture capture;
        EXPECT_EQ(askYesNo("\nKeep? (Y*/N): ", defaultYes), defaultYes);
        EXPECT_EQ(capture.finish(), std::string("\nKeep? (Y*/N): ") + (defaultYes ? "Y" : "N") + " (--batch)\n");
        EXPECT_EQ(script.left(), 2u) << "an unattended prompt read an answer";
    }
}

// Status 2 sets this ending apart from input that ended or stayed silent, which gives 1. The
// second argument of promptLine() is a hint added after a colon; without one the sentence ends at
// "--batch".
TEST_F(Unattended, ARequiredAnswerEndsTheRunWithStatusTwoAndOneLine) {
    struct Case {
        std::function<void()> ask;
        const char* printed;
    } cases[] = {
        {[] { promptLine("\nUsername: ", "give it with -u"); },
         "\nUsername: \nCannot ask \"Username\" in a run with --batch: give it with -u.\n"},
        {[] { promptPassword(); }, "Password: \nCannot ask \"Password\" in a run with --batch.\n"},
        {[] { promptLine("\nTwo factor verification code: "); },
         "\nTwo factor verification code: \nCannot ask \"Two factor verification code\" in a run with --batch.\n"},
    };
    for (const auto& c : cases) {
        ScriptedPrompts script({"an answer nobody may give"});
        const Ending ending = endingOf(c.ask);
        EXPECT_EQ(ending.status, 2);
        EXPECT_EQ(ending.printed, c.printed);
        EXPECT_EQ(script.left(), 1u);
    }
}

// Line feeds before the last line and the closing colon and space are dropped, while a bracketed
// choice stays. A prompt without a colon loses just its trailing space, so "> " gives ">".
TEST(PromptLabel, IsThePromptsLastLineWithoutItsColon) {
    const std::pair<const char*, const char*> cases[] = {
        {"\nUsername: ", "Username"},
        {"Password: ", "Password"},
        {"\nSelection (1): ", "Selection (1)"},
        {"\nDo you wish to continue? (Y/N*): ", "Do you wish to continue? (Y/N*)"},
        {"\nNot here!\n\nDo you wish to select one? (Y*/N): ", "Do you wish to select one? (Y*/N)"},
        {"> ", ">"},
        {"", ""},
        {"\n", ""},
    };
    for (const auto& [prompt, label] : cases) EXPECT_EQ(promptLabel(prompt), label) << prompt;
}

// Each script is installed when it is built and removed when it is destroyed, so scopes have to
// nest: the inner one hands back to the outer, and the outer to the terminal source.
TEST(ScopedPromptSource, PutsThePreviousSourceBack) {
    {
        ScriptedPrompts outer({"outer"});
        {
            ScriptedPrompts inner({"inner"});
            StdoutCapture capture;
            EXPECT_EQ(promptLine(""), "inner");
        }
        StdoutCapture capture;
        EXPECT_EQ(promptLine(""), "outer");
    }
    // The terminal again: it reads standard input.
    PipedInput input("typed\n");
    StdoutCapture capture;
    EXPECT_EQ(promptLine("> "), "typed");
    EXPECT_EQ(capture.finish(), "> ");
}

}  // namespace
