// The watcher's record as other runs read it: a record taken holds only
// numbers within their ranges, reads back the same once written again, and
// prints as a status line and a JSON member without a control character.
#include <algorithm>
#include <cstdint>

#include "client/store/watchrecord.h"
#include "fuzz_support.h"

namespace {

bool hasControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto state = parseWatchState(text);
    if (!state) return 0;
    FUZZ_CHECK(state->pid > 0, "a pid that names a group or every process");
    FUZZ_CHECK(state->repairs >= 0, "a negative count of repairs");
    FUZZ_CHECK(state->state == "up" || state->state == "repairing", "a state that is neither");
    FUZZ_CHECK(state->startTime > 0 && !state->boot.empty(), "a record without its identity");
    for (const auto& t : {state->lastRepair, state->nextAttempt})
        FUZZ_CHECK(!t || (*t >= 0 && *t <= 253402300799LL), "a time no calendar prints");
    const auto again = parseWatchState(watchStateText(*state));
    FUZZ_CHECK(again.has_value(), "a record taken is refused once written again");
    // Texts that are not valid UTF-8 come back replaced: the numbers must not move.
    FUZZ_CHECK(again->pid == state->pid && again->repairs == state->repairs && again->state == state->state &&
                   again->lastRepair == state->lastRepair && again->nextAttempt == state->nextAttempt &&
                   again->startTime == state->startTime && again->uid == state->uid,
               "a record reads back with other numbers");
    FUZZ_CHECK(!hasControl(watchStatusLine(*state)), "a control character in the status line");
    const std::string member = watchStateJson(*state).dump(-1, ' ', false,
                                                           nlohmann::ordered_json::error_handler_t::replace);
    FUZZ_CHECK(!member.empty(), "no JSON member");
    return 0;
}
