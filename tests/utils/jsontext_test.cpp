/*
 * Runs parseJSONText over a table of good and bad texts: it must not throw, and gives either a
 * value or the exact problem.
 */
#include "utils/jsontext.h"

#include <gtest/gtest.h>

namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ParseJSONText, GivesTheValueOrWhyNot) {
    struct Case {
        const char* name;
        // A std::string with an explicit length where the text holds a NUL, since a plain literal
        // would end there: 12 characters of JSON, the NUL and 7 of garbage make 20.
        std::string text;
        bool parsed;
        std::string problem;
    } cases[] = {
        {"object", R"({"a": [1, {"b": null}]})", true, ""},
        {"as deep as allowed", nested(MAX_JSON_DEPTH), true, ""},
        {"objects count as levels", "{\"a\":" + nested(MAX_JSON_DEPTH - 1) + "}", true, ""},
        {"brackets in texts do not count", "[\"" + std::string(1000, '{') + "\\\"[\"]", true, ""},
        {"one level too deep", nested(MAX_JSON_DEPTH + 1), false, "nested deeper than 64 levels at line 1, column 65"},
        {"far too deep", "\n {\"a\": " + nested(200000) + "}", false, "nested deeper than 64 levels at line 2, column 71"},
        {"syntax", "{\"a\": 1,\n \"b\" 2}", false, "line 2, column 6"},
        {"empty", "", false, "line 1, column 1"},
        {"number beyond a double", "[1e400]", false, "number overflow parsing '1e400'"},
        {"negative number beyond a double", "{\"n\": -1.5e999}", false, "number overflow parsing '-1.5e999'"},
        {"a NUL after the value", std::string("{\"env\":\"QA\"}\0garbage", 20), false, "a NUL byte at line 1, column 13"},
        {"a NUL before brackets left open", std::string("{\"env\":\"QA\"}\0", 13) + std::string(65, '['), false,
         "a NUL byte at line 1, column 13"},
        {"a NUL inside a text", std::string("{\"a\":\n\"x\0y\"}", 12), false, "a NUL byte at line 2, column 3"},
        {"a NUL alone", std::string(1, '\0'), false, "a NUL byte at line 1, column 1"},
    };
    for (const auto& c : cases) {
        ParsedJSON r;
        ASSERT_NO_THROW(r = parseJSONText(c.text)) << c.name;
        EXPECT_EQ(r.value.has_value(), c.parsed) << c.name;
        EXPECT_EQ(r.problem, c.problem) << c.name;
        if (c.parsed) {
            EXPECT_EQ(*r.value, nlohmann::ordered_json::parse(c.text)) << c.name;
        }
    }
}

}  // namespace
