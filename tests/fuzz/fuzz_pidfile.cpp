// The pid file's reader (a kill of a running instance signals the number it
// gives): a number comes back only for the text of one process id, 1 to the
// largest pid, decimal with white space around, and it is that number.
#include <cctype>
#include <climits>
#include <string>

#include "fuzz_support.h"
#include "utils/failure.h"
#include "utils/processlock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t first = 0, last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    const std::string number = text.substr(first, last - first);
    std::string digits = number;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    const bool decimal = !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
    const bool inRange = decimal && !digits.empty() &&
                         (digits.size() < 10 || (digits.size() == 10 && digits <= std::to_string(INT_MAX)));
    try {
        const pid_t pid = pidInFile(text);
        FUZZ_CHECK(inRange, "a pid from a text that names none");
        FUZZ_CHECK(pid > 0 && std::to_string(pid) == digits, "not the number written");
    } catch (const Failure&) {
        FUZZ_CHECK(!inRange, "a pid file naming one process refused");
    }
    return 0;
}
