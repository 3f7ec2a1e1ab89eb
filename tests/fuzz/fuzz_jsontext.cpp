// The JSON reader of every outside text: the depth scan and the parser agree.
// A NUL byte anywhere refuses the text; text the library parses is taken
// exactly when it nests no deeper than the bound; a refusal says why.
#include <cstdint>

#include "fuzz_support.h"
#include "utils/jsontext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ParsedJSON parsed = parseJSONText(text);
    FUZZ_CHECK(parsed.value.has_value() == parsed.problem.empty(), "a value with a problem, or neither");
    if (text.find('\0') != std::string::npos) {
        FUZZ_CHECK(!parsed.value, "a text with a NUL byte was taken");
        FUZZ_CHECK(fuzz::startsWith(parsed.problem, "a NUL byte at "), "a NUL byte refused for another reason");
        return 0;
    }
    const auto library = fuzz::parseJson(text);  // the library alone, no depth bound
    if (parsed.value) {
        FUZZ_CHECK(library && *library == *parsed.value, "taken as another value than the library's");
        FUZZ_CHECK(fuzz::depthOf(*parsed.value) <= MAX_JSON_DEPTH, "a value nested deeper than the bound taken");
    } else if (fuzz::startsWith(parsed.problem, "nested deeper than ")) {
        FUZZ_CHECK(!library || fuzz::depthOf(*library) > MAX_JSON_DEPTH, "refused as too deep, yet within the bound");
    } else {
        FUZZ_CHECK(!library, "refused as not JSON, yet the library parses it");
    }
    return 0;
}
