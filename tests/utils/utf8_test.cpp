// Lower-casing of typed answers and remembered user names: all of Unicode,
// whatever the process locale.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "utils/utf8.h"

TEST(LowerText, MapsEveryLetterAndKeepsTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"Alice@Example.COM", "alice@example.com"},
        {"J\xC3\x9CRGEN \xC3\x84RGER", "j\xC3\xBCrgen \xC3\xA4rger"},  // ÜÄ -> üä
        {"\xCE\xA9MEGA", "\xCF\x89mega"},                             // Ω -> ω
        {"\xE2\x82\xAC 12 AB", "\xE2\x82\xAC 12 ab"},                 // € has no case
        {"\xF0\x9F\x98\x80X", "\xF0\x9F\x98\x80x"},                   // four-byte sequence
        {"A\xFF\xC3Z", "a\xFF\xC3z"},                                 // stray bytes stay
        {"\xC3", "\xC3"},                                             // cut sequence
        {"A\xC0\x8DZ", "a\xC0\x8Dz"},                               // overlong CR stays bytes
        {"\xED\xA0\x80X", "\xED\xA0\x80x"},                         // a surrogate stays bytes
        {"", ""},
    };
    for (const auto& [typed, lower] : cases) EXPECT_EQ(lowerText(typed), lower) << typed;
}
