// The watcher's reader of rtnetlink datagrams: any bytes, as a datagram of
// exactly their length. The walk stays within them (AddressSanitizer sees a
// read past the copy's end), gives what a walk written from the message
// format gives, and a change found stays found when more bytes follow.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "utils/netwatch.h"

namespace {

bool holds(const std::vector<uint8_t>& bytes) {
    const auto copy = std::make_unique<uint8_t[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return holdsNetworkChange(copy.get(), bytes.size());
}

// From the format: a header of 16 bytes (length, type, flags, sequence,
// port), the length counting the header; the next message at the length
// rounded up to 4. A message that does not fit ends the walk.
bool reference(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    bool changed = false;
    while (bytes.size() >= at + 16) {
        uint32_t length = 0;
        uint16_t type = 0;
        std::memcpy(&length, &bytes[at], 4);
        std::memcpy(&type, &bytes[at + 4], 2);
        if (length < 16 || length > bytes.size() - at) break;
        changed = changed || type == RTM_NEWROUTE || type == RTM_DELROUTE || type == RTM_NEWADDR ||
                  type == RTM_DELADDR || type == RTM_NEWLINK || type == RTM_DELLINK;
        at += (static_cast<size_t>(length) + 3) / 4 * 4;
    }
    return changed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const bool changed = holds(bytes);
    FUZZ_CHECK(changed == reference(bytes), "the walk and the message format disagree");
    FUZZ_CHECK(changed == holds(bytes), "the same datagram read two ways");
    if (changed) {
        std::vector<uint8_t> longer = bytes;
        longer.insert(longer.end(), {0xff, 0xff, 0xff, 0xff, 0x10, 0, 0, 0});
        FUZZ_CHECK(holds(longer), "bytes after the messages hid a change");
    }
    return 0;
}
