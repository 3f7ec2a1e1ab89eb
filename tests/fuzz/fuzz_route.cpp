// The default route as the connect and the network check read it from the
// routing table's text.
#include <arpa/inet.h>

#include <sstream>

#include "fuzz_support.h"
#include "utils/netprobe.h"

namespace {

// A route the kernel lists for "ip route add unreachable default metric 1".
const char* const UNREACHABLE = "*\t00000000\t00000000\t0201\t0\t0\t1\t00000000\t0\t0\t0\n";

bool listedAsDefault(const std::string& table, const DefaultRoute& found) {
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // headings
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        if (fields >> iface >> destination && iface == found.interface && destination == "00000000") return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string table(reinterpret_cast<const char*>(data), size);
    const DefaultRoute found = defaultRouteIn(table);
    FUZZ_CHECK(defaultRouteIn(table) == found, "the same table read twice gives two routes");
    if (found.interface.empty()) {
        FUZZ_CHECK(found.gateway.empty(), "a gateway without an interface");
    } else {
        FUZZ_CHECK(found.interface != "*", "a rejecting route's interface");
        FUZZ_CHECK(found.interface.find_first_of(" \t\n\r\v\f") == std::string::npos, "blanks in the interface");
        FUZZ_CHECK(listedAsDefault(table, found), "an interface that no default route of the table names");
    }
    if (!found.gateway.empty()) {
        in_addr a{};
        FUZZ_CHECK(inet_pton(AF_INET, found.gateway.c_str(), &a) == 1, "a gateway that is no IPv4 address");
    }
    // A rejecting route before all others is passed over: the answer stays.
    const size_t headingEnd = table.find('\n');
    if (headingEnd != std::string::npos) {
        const std::string withReject = table.substr(0, headingEnd + 1) + UNREACHABLE + table.substr(headingEnd + 1);
        FUZZ_CHECK(defaultRouteIn(withReject) == found, "an unreachable route changed the answer");
    }
    return 0;
}
