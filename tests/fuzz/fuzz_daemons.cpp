// The daemon finder's test of a process, on facts any user's process may
// show (its arguments, its uids, what it runs): a process counts only as
// root's OpenVPN named trelvpn on one profile right inside a user's state
// directory, and the profile it gives is that one.
#include <fuzzer/FuzzedDataProvider.h>

#include "client/store/paths.h"
#include "client/tunnel/daemons.h"
#include "fuzz_support.h"
#include "utils/processes.h"
#include "utils/user.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ProcessFacts facts;
    facts.pid = 41;
    facts.realUid = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uid_t>();
    facts.effectiveUid = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uid_t>();
    const char* const programs[] = {"/usr/sbin/openvpn", "/usr/sbin/openvpn (deleted)", "", "openvpn"};
    facts.executable = in.ConsumeBool() ? programs[in.ConsumeIntegralInRange<int>(0, 3)]
                                        : in.ConsumeRandomLengthString(64);
    // Arguments: known words or the run's own, so that a real daemon's shape comes up often.
    const std::string words[] = {"openvpn", "--daemon", "trelvpn", "--config", std::string(STATE_ROOT) + "alice/x.ovpn"};
    while (in.remaining_bytes() > 0 && facts.arguments.size() < 12)
        facts.arguments.push_back(in.ConsumeBool() ? words[in.ConsumeIntegralInRange<int>(0, 4)]
                                                   : in.ConsumeRandomLengthString(80));
    const std::string profile = tunnelDaemonProfile(facts);
    if (profile.empty()) return 0;
    FUZZ_CHECK(facts.realUid == 0 && facts.effectiveUid == 0, "a daemon of another user");
    FUZZ_CHECK(facts.executable == OPENVPN_EXECUTABLE || facts.executable == std::string(OPENVPN_EXECUTABLE) + " (deleted)",
               "a daemon running another program");
    int configs = 0;
    bool named = false;
    for (size_t i = 1; i + 1 < facts.arguments.size(); ++i) {
        configs += facts.arguments[i] == "--config";
        named = named || (facts.arguments[i] == "--daemon" && facts.arguments[i + 1] == "trelvpn");
        if (facts.arguments[i] == "--config") FUZZ_CHECK(facts.arguments[i + 1] == profile, "another profile given");
    }
    FUZZ_CHECK(named && configs == 1, "not named trelvpn on one profile");
    const std::string root = STATE_ROOT;
    FUZZ_CHECK(fuzz::startsWith(profile, root), "a profile outside the state directories");
    const std::string inside = profile.substr(root.size());
    const size_t slash = inside.find('/');
    FUZZ_CHECK(slash != std::string::npos && inside.find('/', slash + 1) == std::string::npos,
               "a profile not right inside a user's directory");
    const std::string user = inside.substr(0, slash), file = inside.substr(slash + 1);
    FUZZ_CHECK(!user.empty() && user != "." && user != ".." && file != "." && file != "..", "a path step");
    FUZZ_CHECK(file.size() > 5 && file.substr(file.size() - 5) == ".ovpn", "no .ovpn profile");
    return 0;
}
