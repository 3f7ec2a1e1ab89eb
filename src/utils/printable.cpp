/*
 * Copies text one UTF-8 sequence at a time, putting a "?" wherever a terminal could take the bytes
 * for a command or they do not decode.
 */
#include "utils/printable.h"

#include "utils/utf8.h"

namespace {

bool isControl(unsigned char c, bool keepLineFeeds) {
    if (c == '\t' || (c == '\n' && keepLineFeeds)) return false;
    return c < 0x20 || c == 0x7F;
}

}  // namespace

std::string printable(const std::string& text, bool keepLineFeeds) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // ESC "[2J", which would clear a screen, comes out as the harmless text "?[2J".
            out += isControl(c, keepLineFeeds) ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t length = utf8SequenceLength(text, i);
        // U+0080..U+009F, the C1 controls, are 0xC2 0x80..0x9F in UTF-8.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (length == 0 || c1) {
            // An invalid byte is skipped alone, so decoding resumes at the very next one.
            out += '?';
            i += length == 0 ? 1 : length;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}
