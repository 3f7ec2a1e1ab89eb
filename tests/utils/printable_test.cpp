/*
 * Checks that printable puts question marks in place of control characters and broken UTF-8 while
 * other text stays, both in its single-line form and in the form that keeps line feeds.
 */
#include "utils/printable.h"

#include <gtest/gtest.h>

namespace {

TEST(Printable, ControlsBecomeQuestionMarks) {
    struct Case {
        const char* name;
        std::string text, single, lines;  // printable(text), printable(text, true)
    } cases[] = {
        {"plain text and tab stay", "Head Office\t(2)", "Head Office\t(2)", "Head Office\t(2)"},
        {"escape sequences", "a\x1b[2J\x1b]0;t\x07z", "a?[2J?]0;t?z", "a?[2J?]0;t?z"},
        {"line ends and backspace", "one\r\ntwo\b", "one??two?", "one?\ntwo?"},
        {"every C0 and DEL", std::string("\x00\x01\x1f\x7f", 4), "????", "????"},
        {"C1 as UTF-8", "x\xc2\x80y\xc2\x9b" "1m\xc2\x9f", "x?y?1m?", "x?y?1m?"},
        {"letters beside C1 stay", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"bytes that are no UTF-8", "a\x9b" "b\xff\xc2", "a?b??", "a?b??"},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.text), c.single) << c.name;
        EXPECT_EQ(printable(c.text, true), c.lines) << c.name;
    }
}

}  // namespace
