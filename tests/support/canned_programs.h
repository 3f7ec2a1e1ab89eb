// Programs that are never started: each run is recorded and answered with the
// next canned result, in order. A run past the last result fails the test.
// Threads may share it (the probes of the check run side by side).
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "utils/shell.h"

namespace testsupport {

class CannedPrograms {
public:
    struct Run {
        std::vector<std::string> argv;
        bool suppressErrors;
    };

    explicit CannedPrograms(std::vector<ProcessResult> results)
        : results_(std::move(results)), install_([this](const std::vector<std::string>& argv, bool suppress) {
              std::lock_guard<std::mutex> hold(lock_);
              runs_.push_back({argv, suppress});
              if (runs_.size() <= results_.size()) return results_[runs_.size() - 1];
              ADD_FAILURE() << "no canned result for run " << runs_.size() << " of " << (argv.empty() ? std::string("nothing") : argv.front());
              return ProcessResult{};
          }) {}

    // The runs asked for so far, in order.
    std::vector<Run> runs() const {
        std::lock_guard<std::mutex> hold(lock_);
        return runs_;
    }

private:
    std::vector<ProcessResult> results_;
    std::vector<Run> runs_;
    mutable std::mutex lock_;
    ScopedProgramRunner install_;
};

}  // namespace testsupport
