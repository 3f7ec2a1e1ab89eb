/*
 * Checks how the system's display name is read from os-release text: the parser is tried on small
 * texts, then the reader of the real file is compared with that parser.
 */
#include "utils/osrelease.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

// The key must start its line: the commented and the indented entry both count as missing and give
// "Linux".
TEST(PrettyNameOf, UnquotesTheValueAsAShellWould) {
    const std::pair<std::string, std::string> cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single: quoted'\n", "Single: quoted"},
        {"PRETTY_NAME=Plain\n", "Plain"},
        {"PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"\n", "A \"quoted\" $name"},
        {"NAME=Other\n", "Linux"},  // the file's default for a missing name
        {"# PRETTY_NAME=\"commented\"\n PRETTY_NAME=indented\n", "Linux"},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(prettyNameOf(text), name) << text;
}

TEST(OsPrettyName, ReadsTheSystemsReleaseFile) {
    std::ifstream in("/etc/os-release");
    // A successful open() clears the failed state, so the check below accepts either file.
    if (!in) in.open("/usr/lib/os-release");
    ASSERT_TRUE(in) << "no os-release file on this machine";
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(osPrettyName(), prettyNameOf(text));
    EXPECT_NE(osPrettyName(), "");
}

}  // namespace
