#include "utils/spinner.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/accounts.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/files.h"
#include "utils/failure.h"

namespace {

using testsupport::Output;
using testsupport::StdoutCapture;

// The glyph cycle as it appears on the console, long enough for any prefix we read.
std::string cycle(size_t glyphs) {
    const char* order[] = {"/", "-", "\\", "|"};
    std::string text;
    // Two bytes per glyph, so cycle(5) is 10 bytes long and ends with the slash again.
    for (size_t i = 0; i < glyphs; ++i) text += std::string("\b") + order[i % 4];
    return text;
}

TEST(Spinner, StartingTwiceFails) {
    StdoutCapture capture;
    spinnerThread spinner;
    spinner.start();
    EXPECT_THROW(spinner.start(), Failure);
    // The refused second start leaves the first thread running, so it still has to be stopped.
    spinner.stop();
}

TEST(Spinner, StoppingOneNeverStartedWritesNothing) {
    StdoutCapture capture;
    {
        spinnerThread spinner;
        spinner.stop();
    }
    EXPECT_EQ(capture.finish(), "");
}

TEST(Spinner, StartedAndStoppedAtOnceWritesAtMostOneGlyph) {
    StdoutCapture capture(Output::Terminal);
    {
        spinnerThread spinner;
        spinner.start();
        spinner.stop();
    }
    std::string written = capture.finish();
    EXPECT_TRUE(written.empty() || written == "\b/") << written;
}

TEST(Spinner, DrawsTheCycleWithBackspacesStartingAtSlash) {
    StdoutCapture capture(Output::Terminal);
    std::string seen;
    {
        spinnerThread spinner;
        spinner.start();
        seen = capture.readAtLeast(10, 10000);  // five glyphs: one full turn and the first again
        spinner.stop();
    }
    std::string written = capture.finish();
    ASSERT_GE(seen.size(), 10u);
    ASSERT_EQ(written.size() % 2, 0u) << "every glyph comes with its backspace";
    EXPECT_EQ(written, cycle(written.size() / 2));
}

TEST(Spinner, EveryNewSpinnerStartsAtSlash) {
    StdoutCapture capture(Output::Terminal);
    {
        spinnerThread first;
        first.start();
        capture.readAtLeast(4, 10000);
        first.stop();
    }
    std::string fromFirst = capture.readAtLeast(SIZE_MAX, 100);  // all of it: the thread has ended
    {
        spinnerThread second;
        second.start();
        capture.readAtLeast(fromFirst.size() + 4, 10000);
        second.stop();
    }
    std::string written = capture.finish();
    ASSERT_GE(fromFirst.size(), 4u);
    ASSERT_GE(written.size(), fromFirst.size() + 4);
    EXPECT_EQ(fromFirst, cycle(fromFirst.size() / 2));
    std::string fromSecond = written.substr(fromFirst.size());
    EXPECT_EQ(fromSecond, cycle(fromSecond.size() / 2));
}

// A file or the journal gets no glyph and no backspace, however long the wait.
TEST(Spinner, DrawsNothingWhereStandardOutputIsNoTerminal) {
    StdoutCapture capture(Output::Pipe);
    {
        spinnerThread spinner;
        spinner.start();
        capture.readAtLeast(2, 500);  // more than two glyph periods
        spinner.stop();
    }
    EXPECT_EQ(capture.finish(), "");
}

}  // namespace
