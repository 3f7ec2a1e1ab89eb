// The verdicts of the network check and its report: items in, verdicts and
// report out, nothing probed and nothing printed.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/check/checkitem.h"

// A verdict on one path: its word and why, as the report shows them.
struct Verdict {
    std::string word, reason;
};

// "possible", or "blocked" by the items both paths need.
Verdict directVerdict(const std::vector<CheckItem>& items);
// "likely", "unknown" or "unlikely", from the shared items, the STUN server
// and the NAT's mapping behaviour.
Verdict traversalVerdict(const std::vector<CheckItem>& items);
// A connect can work when the direct tunnel can.
bool connectPossible(const Verdict& direct);

// The JSON form: one member per item (status, detail, then its facts), then
// directTunnel, natTraversal and connectPossible.
nlohmann::ordered_json jsonReport(const std::vector<CheckItem>& items, const Verdict& direct,
                                  const Verdict& traversal);
// The text form, one line per item, then the two verdicts; every line ends
// in a line feed.
std::string textReport(const std::vector<CheckItem>& items, const Verdict& direct, const Verdict& traversal);
