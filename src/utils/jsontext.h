// Parsing JSON text that comes from outside (gateway answers, the user's
// configuration, the installation settings) without trusting its shape.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Deeper nesting than any file or answer of ours has; deep enough values make
// the library's recursive copies and comparisons overflow the stack.
constexpr int MAX_JSON_DEPTH = 64;

struct ParsedJSON {
    std::optional<nlohmann::ordered_json> value;  // nothing when the text is unusable
    std::string problem;  // why, for a message: "line 2, column 15", "nested deeper than ..."
};

// Parses text as one JSON value. Text with a NUL byte anywhere, text nested
// deeper than MAX_JSON_DEPTH, and
// every failure of the parser (syntax, a number beyond a double), give no
// value and a problem; nothing throws.
ParsedJSON parseJSONText(const std::string& text);
