// The filter every outside text passes on its way to the terminal and the
// log: what comes out is valid UTF-8 without a control character (the tab
// stays, and the line feed when asked for), and filtering twice changes
// nothing more.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "utils/printable.h"

namespace {

// The first control character in s (C0 but the allowed ones, DEL, C1 as
// UTF-8), or npos. s is valid UTF-8.
size_t controlAt(const std::string& s, bool keepLineFeeds) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '\t' || (b == '\n' && keepLineFeeds)) continue;
        if (b < 0x20 || b == 0x7F) return i;
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return i;
    }
    return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool keepLineFeeds = in.ConsumeBool();
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string out = printable(text, keepLineFeeds);
    FUZZ_CHECK(fuzz::validUtf8(out), "the filtered text is not valid UTF-8");
    FUZZ_CHECK(controlAt(out, keepLineFeeds) == std::string::npos, "a control character passed the filter");
    FUZZ_CHECK(printable(out, keepLineFeeds) == out, "filtering the filtered text changed it");
    if (fuzz::validUtf8(text) && controlAt(text, keepLineFeeds) == std::string::npos)
        FUZZ_CHECK(out == text, "a text with nothing to filter was changed");
    return 0;
}
