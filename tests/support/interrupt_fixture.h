// A test that raises interrupts: the program's handler installed, and no
// interrupt left pending for the next test.
#pragma once
#include <gtest/gtest.h>

#include <csignal>

#include "utils/failure.h"
#include "utils/interrupt.h"

namespace testsupport {

class InterruptFixture : public ::testing::Test {
protected:
    void SetUp() override { installInterruptHandler(); }
    void TearDown() override {
        signal(SIGINT, SIG_DFL);
        try {
            checkInterrupt();  // leave no pending interrupt to the next test
        } catch (const KeyboardInterrupt&) {
        }
    }
};

}  // namespace testsupport
