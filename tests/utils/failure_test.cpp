/*
 * Runs failureReport over exceptions of the program's own types and of libraries, thrown and
 * caught inside reportOf, and compares how the report begins and whether stack frames follow. The
 * program's own types bring a trace, the library ones do not.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "utils/cipher.h"
#include "utils/failure.h"

namespace {

// The report of a failure caught where it was raised: type and text first.
template <typename Raise>
std::string reportOf(Raise raise) {
    try {
        raise();
    } catch (const std::exception& e) {
        return failureReport(e);
    }
    return "nothing was raised";
}

struct ReportCase {
    const char* name;
    // A plain function pointer is enough because the table's lambdas capture nothing.
    std::string (*report)();
    const char* head;  // how the first line begins
    bool hasTrace;     // the raising code's frames follow
};

class FailureReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureReports, NameTheReadableTypeAndCarryTheStack) {
    const std::string report = GetParam().report();
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(report.rfind(GetParam().head, 0), 0u) << report;
    const bool traced = report.find("\n  at ") != std::string::npos;
    EXPECT_EQ(traced, GetParam().hasTrace) << report;
}

// The last argument names each test after its row; gtest wants letters, digits and underscores
// there, so the names have no spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureReports,
    ::testing::Values(
        ReportCase{"OwnFailure", [] { return reportOf([] { throw Failure("no config"); }); },
                   "Failure: no config\n", true},
        ReportCase{"CipherError", [] { return reportOf([] { throw CipherError("bad padding"); }); },
                   "CipherError: bad padding\n", true},
        ReportCase{"StandardLibrary", [] { return reportOf([] { throw std::out_of_range("index 7"); }); },
                   "std::out_of_range: index 7", false},
        ReportCase{"JsonLibrary",
                   [] { return reportOf([] { (void)nlohmann::json::parse("[1]").at(5); }); },
                   "nlohmann::", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
