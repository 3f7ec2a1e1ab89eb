#include "utils/jsontext.h"

namespace {

std::string lineAndColumn(const std::string& text, size_t offset) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') ++line, column = 1;
        else ++column;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Offset of the bracket that opens a level deeper than allowed, or npos. One
// pass over the bytes, no recursion: brackets inside texts do not count.
size_t tooDeepAt(const std::string& text) {
    int depth = 0;
    bool inText = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inText) {
            if (c == '\\') ++i;
            else if (c == '"') inText = false;
        } else if (c == '"') {
            inText = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string::npos;
}

// The library's message without its "[json.exception.kind.N] " prefix.
std::string plainMessage(const std::exception& e) {
    std::string what = e.what();
    const size_t end = what.rfind("] ", what.find(' '));
    return what.rfind("[json.exception.", 0) == 0 && end != std::string::npos ? what.substr(end + 2) : what;
}

}  // namespace

ParsedJSON parseJSONText(const std::string& text) {
    // The parser takes a NUL for the end of the input while the depth scan
    // reads on: no JSON text holds one, so it is refused wherever it stands.
    if (size_t at = text.find('\0'); at != std::string::npos)
        return {std::nullopt, "a NUL byte at " + lineAndColumn(text, at)};
    if (size_t at = tooDeepAt(text); at != std::string::npos)
        return {std::nullopt, "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels at " +
                                  lineAndColumn(text, at)};
    try {
        return {nlohmann::ordered_json::parse(text), ""};
    } catch (const nlohmann::json::parse_error& e) {
        // e.byte counts from 1 and points just past the offending character.
        return {std::nullopt, lineAndColumn(text, e.byte > 0 ? e.byte - 1 : 0)};
    } catch (const nlohmann::json::exception& e) {
        return {std::nullopt, plainMessage(e)};  // e.g. a number too large for a double
    }
}
