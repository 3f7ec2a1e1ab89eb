// Programs that are never started: each run is recorded and answered with the
// next canned result, in order. A run past the last result fails the test.
#pragma once
#include <gtest/gtest.h>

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
              runs_.push_back({argv, suppress});
              if (runs_.size() <= results_.size()) return results_[runs_.size() - 1];
              ADD_FAILURE() << "no canned result for run " << runs_.size() << " of " << argv.front();
              return ProcessResult{};
          }) {}

    // The runs asked for so far, in order.
    const std::vector<Run>& runs() const { return runs_; }

private:
    std::vector<ProcessResult> results_;
    std::vector<Run> runs_;
    ScopedProgramRunner install_;
};

}  // namespace testsupport
