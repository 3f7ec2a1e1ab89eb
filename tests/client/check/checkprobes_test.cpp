// The network check's OpenVPN probe, with the program's runs answered from a
// table: only an "OpenVPN <version>" first line of a run that succeeded counts.
#include <gtest/gtest.h>

#include "client/check/checkprobes.h"
#include "client/store/paths.h"
#include "support/canned_programs.h"

namespace {

using Ending = ProcessResult::Ending;

// One row: the run that the probe gets to see and what it should make of it. The version also
// picks the branch of the test that applies.
struct OpenVPNCase {
    const char* name;
    ProcessResult run;
    ItemStatus status;
    const char* version;  // "" when the facts hold none
};

// GoogleTest finds this by argument-dependent lookup, so a failing row is reported by its name and
// not as a dump of bytes.
void PrintTo(const OpenVPNCase& c, std::ostream* os) { *os << c.name; }

class OpenVPNProbeTest : public testing::TestWithParam<OpenVPNCase> {};

TEST_P(OpenVPNProbeTest, ReadsTheVersionLine) {
    const OpenVPNCase& c = GetParam();
    // Has to exist before the probe is called: the run that the probe starts is answered with
    // c.run.
    testsupport::CannedPrograms programs({c.run});
    const CheckItem item = probeOpenVPN();
    EXPECT_EQ(item.status, c.status);
    if (*c.version) {
        EXPECT_EQ(item.facts["version"], c.version);
        EXPECT_EQ(item.detail, std::string("installed, version ") + c.version);
    } else {
        EXPECT_TRUE(item.facts["version"].is_null());
        EXPECT_EQ(item.detail, "not installed or not working (sudo apt install openvpn)");
    }
    const auto runs = programs.runs();
    // An ASSERT ends the test here when the count is off, so runs[0] below is never read from an
    // empty vector.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{OPENVPN_EXECUTABLE, "--version"}));
}

// The second line holds a version too: a probe that took 3.0.11 from there would fail the
// Installed row, which expects 2.6.3.
const std::string VERSION_TEXT =
    "OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4]\nlibrary versions: OpenSSL 3.0.11\n";

// GoogleTest wants these names unique and made of letters, digits and underscores, so a new row
// needs a name without spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenVPNProbeTest,
    testing::Values(
        OpenVPNCase{"Installed", {Ending::Exited, 0, VERSION_TEXT}, ItemStatus::Ok, "2.6.3"},
        // A run that failed is no working program, whatever it printed.
        OpenVPNCase{"VersionWithAFailingStatus", {Ending::Exited, 1, VERSION_TEXT}, ItemStatus::Problem, ""},
        OpenVPNCase{"NotStarted", {Ending::NotStarted, 2, "FileNotFoundError exception occured!!!"},
                    ItemStatus::Problem, ""},
        OpenVPNCase{"Killed", {Ending::Signalled, 9, ""}, ItemStatus::Problem, ""},
        OpenVPNCase{"AnotherProgram", {Ending::Exited, 0, "Usage: something else\n"}, ItemStatus::Problem, ""},
        OpenVPNCase{"NoVersionWord", {Ending::Exited, 0, "OpenVPN\n"}, ItemStatus::Problem, ""},
        OpenVPNCase{"NoOutput", {Ending::Exited, 0, ""}, ItemStatus::Problem, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
