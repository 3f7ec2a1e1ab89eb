// Dates of times read from files (a watcher's record, OpenVPN's status
// file): any number either is refused or gives an ISO 8601 text of the form
// "YYYY-MM-DDTHH:MM:SS+HH:MM" that reads back as the same time.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "fuzz_support.h"
#include "utils/clock.h"
#include "utils/failure.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A zone with an offset and summer time, so that both are exercised (a
    // rule, not a tz database zone: their local mean times have offsets of
    // seconds, which ISO 8601's offset cannot hold).
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const auto t = in.ConsumeBool() ? static_cast<std::time_t>(in.ConsumeIntegralInRange<long long>(-62200000000LL, 253500000000LL))
                                    : static_cast<std::time_t>(in.ConsumeIntegral<long long>());
    std::string text;
    try {
        text = isoTime(t);
    } catch (const Failure&) {
        // Year 0 begins at -62167219200 and year 10000 at 253402300800 (UTC); a day's margin for the offset.
        FUZZ_CHECK(t < -62167219200LL + 86400 || t > 253402300800LL - 86400, "a time of a four-digit year refused");
        return 0;
    }
    static const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)([+-])(\d\d):(\d\d))");
    std::smatch m;
    FUZZ_CHECK(std::regex_match(text, m, form), "not an ISO 8601 date and time with its offset");
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const long offset = (m[7] == "-" ? -1 : 1) * (std::stol(m[8]) * 3600 + std::stol(m[9]) * 60);
    FUZZ_CHECK(timegm(&tm) - offset == t, "the text does not name the time");
    return 0;
}
