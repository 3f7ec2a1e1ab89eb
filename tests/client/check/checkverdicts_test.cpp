/*
 * Feeds made-up lists of check items to directVerdict and traversalVerdict, compares the word and
 * reason of each result, and then checks the JSON and text reports built from them. allOk() gives
 * the starting list; with(), without() and withRelay() each take a list by value and return a
 * changed one, so they can be nested to describe a situation. The table test sends each row
 * through both verdicts, connectPossible and jsonReport, while the last two tests pin the order of
 * members and the exact text.
 */
#include "client/check/checkverdicts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using json = nlohmann::ordered_json;

// The items of a check in which everything worked, in the probes' order,
// with their titles and some of their facts.
std::vector<CheckItem> allOk() {
    // The order matters: the tests below reach items by index (0 is defaultRoute, 2 gatewayTcp, 4
    // stunServer), and both reports are expected to list them in this order.
    const std::pair<const char*, const char*> keys[] = {
        {"defaultRoute", "default route"}, {"gatewayName", "gateway name"}, {"gatewayTcp", "gateway TCP"},
        {"gatewayTls", "gateway TLS"},     {"stunServer", "STUN server"},   {"natMapping", "NAT mapping"},
        {"openvpn", "openvpn"},            {"tun", "/dev/net/tun"},         {"dns", "DNS"}};
    std::vector<CheckItem> items;
    for (const auto& [key, title] : keys) {
        CheckItem i;
        i.key = key;
        i.title = title;
        i.status = ItemStatus::Ok;
        i.detail = std::string(title) + " works";
        items.push_back(i);
    }
    return items;
}

// Changes statuses only. The detail keeps its "... works" text even for a problem, which is why
// the reports below expect lines such as "unknown" beside "NAT mapping works". A key that no item
// has is ignored without a word, so a misspelt key leaves the list as it was.
std::vector<CheckItem> with(std::map<std::string, ItemStatus> statuses, std::vector<CheckItem> items = allOk()) {
    for (auto& i : items)
        if (statuses.count(i.key)) i.status = statuses.at(i.key);
    return items;
}

// Stands for a probe that reported nothing at all, which is a different case from an item with
// status Unknown.
std::vector<CheckItem> without(const std::string& key, std::vector<CheckItem> items) {
    std::erase_if(items, [&](const CheckItem& i) { return i.key == key; });
    return items;
}

// These constants must stay above VERDICT_CASES: objects at namespace scope are initialised in the
// order of their definitions in the file, and the table copies these while it is being built.
const ItemStatus OK = ItemStatus::Ok, PROBLEM = ItemStatus::Problem, UNKNOWN = ItemStatus::Unknown;
const Verdict POSSIBLE = {"possible", "the gateway is reachable and trusted, and OpenVPN can make the tunnel"};
const Verdict LIKELY = {"likely", "the NAT keeps one mapping for every destination"};
const Verdict NO_STUN = {"unlikely", "the STUN server did not answer"};
const Verdict UNMEASURED = {"unknown", "the NAT's mapping behaviour could not be measured"};
const Verdict SYMMETRIC = {"unlikely", "the NAT gives every destination another mapping (symmetric NAT)"};

// The relay item after the STUN items, as the probes list it.
std::vector<CheckItem> withRelay(ItemStatus status, std::vector<CheckItem> items) {
    CheckItem relay;
    relay.key = "relay";
    relay.title = "relay (TURN) server";
    relay.status = status;
    // An Unknown status stands for a relay that is not configured; Ok and Problem both mean that
    // one is. Host and port reappear in the reason that relayed() expects, so the two have to
    // change together.
    relay.facts = {{"configured", status != ItemStatus::Unknown}, {"host", "turn.example"}, {"port", 3478}};
    auto after = std::find_if(items.begin(), items.end(), [](const CheckItem& i) { return i.key == "natMapping"; });
    // Without a natMapping item the relay goes to the end; adding 1 to items.end() would be
    // undefined behaviour.
    items.insert(after == items.end() ? items.end() : after + 1, relay);
    return items;
}

// The reason keeps why punching fails. For NO_STUN it reads "through the relay turn.example:3478
// (punching: the STUN server did not answer)".
Verdict relayed(const Verdict& punching) {
    return {"likely", "through the relay turn.example:3478 (punching: " + punching.reason + ")"};
}

// A shared problem gives both verdicts the same reason and differs in the word: "blocked" for the
// direct tunnel, "unlikely" for the traversal.
Verdict blocked(const std::string& what) { return {"blocked", "problem with " + what}; }
Verdict unlikely(const std::string& what) { return {"unlikely", "problem with " + what}; }

struct VerdictCase {
    const char* name;
    std::vector<CheckItem> items;
    Verdict direct, traversal;
};

// The rows fix an order of precedence. A shared item (route, gateway, openvpn, tun) that is not Ok
// decides both verdicts, and not even an answering relay lifts it. After that the direct tunnel is
// possible, and the traversal looks at STUN first, then at the mapping: with both failing, the
// reason is the STUN server. An answering relay turns those unlikely or unknown results into
// likely, but leaves a traversal that is likely anyway with its own reason. A stunServer problem
// beside shared ones is not named in the reason.
const VerdictCase VERDICT_CASES[] = {
    {"all ok", allOk(), POSSIBLE, LIKELY},
    {"no default route", with({{"defaultRoute", PROBLEM}}), blocked("default route"), unlikely("default route")},
    {"gateway name", with({{"gatewayName", PROBLEM}}), blocked("gateway name"), unlikely("gateway name")},
    {"gateway TCP", with({{"gatewayTcp", PROBLEM}}), blocked("gateway TCP"), unlikely("gateway TCP")},
    {"gateway TLS", with({{"gatewayTls", PROBLEM}}), blocked("gateway TLS"), unlikely("gateway TLS")},
    {"openvpn", with({{"openvpn", PROBLEM}}), blocked("openvpn"), unlikely("openvpn")},
    {"tun", with({{"tun", PROBLEM}}), blocked("/dev/net/tun"), unlikely("/dev/net/tun")},
    {"a shared item unknown is a problem", with({{"gatewayTls", UNKNOWN}}), blocked("gateway TLS"),
     unlikely("gateway TLS")},
    {"every shared problem, in the report's order",
     with({{"tun", PROBLEM}, {"gatewayTcp", PROBLEM}, {"gatewayTls", PROBLEM}, {"stunServer", PROBLEM}}),
     blocked("gateway TCP, gateway TLS, /dev/net/tun"), unlikely("gateway TCP, gateway TLS, /dev/net/tun")},
    {"no gateway configured: its name item alone",
     without("gatewayTcp", without("gatewayTls", with({{"gatewayName", PROBLEM}}))), blocked("gateway name"),
     unlikely("gateway name")},
    {"STUN server not answering", with({{"stunServer", PROBLEM}, {"natMapping", PROBLEM}}), POSSIBLE, NO_STUN},
    {"no STUN item", without("stunServer", allOk()), POSSIBLE, NO_STUN},
    {"mapping unknown", with({{"natMapping", UNKNOWN}}), POSSIBLE, UNMEASURED},
    {"no mapping item", without("natMapping", allOk()), POSSIBLE, UNMEASURED},
    {"mapping ok", with({{"natMapping", OK}}), POSSIBLE, LIKELY},
    {"symmetric NAT", with({{"natMapping", PROBLEM}}), POSSIBLE, SYMMETRIC},
    {"DNS problem changes no verdict", with({{"dns", PROBLEM}}), POSSIBLE, LIKELY},
    {"DNS problem beside a symmetric NAT", with({{"dns", PROBLEM}, {"natMapping", PROBLEM}}), POSSIBLE, SYMMETRIC},
    {"relay answering beside a symmetric NAT", withRelay(OK, with({{"natMapping", PROBLEM}})), POSSIBLE,
     relayed(SYMMETRIC)},
    {"relay answering, no STUN answer", withRelay(OK, with({{"stunServer", PROBLEM}})), POSSIBLE,
     relayed(NO_STUN)},
    {"relay answering, mapping unknown", withRelay(OK, with({{"natMapping", UNKNOWN}})), POSSIBLE,
     relayed(UNMEASURED)},
    {"relay answering where punching is likely", withRelay(OK, allOk()), POSSIBLE, LIKELY},
    {"relay refusing beside a symmetric NAT", withRelay(PROBLEM, with({{"natMapping", PROBLEM}})), POSSIBLE,
     SYMMETRIC},
    {"no relay configured beside a symmetric NAT", withRelay(UNKNOWN, with({{"natMapping", PROBLEM}})), POSSIBLE,
     SYMMETRIC},
    {"relay answering does not lift a shared problem", withRelay(OK, with({{"tun", PROBLEM}})),
     blocked("/dev/net/tun"), unlikely("/dev/net/tun")},
};

TEST(CheckVerdicts, Table) {
    for (const auto& c : VERDICT_CASES) {
        // All rows run inside one test, so this is what names the failing row in the output.
        SCOPED_TRACE(c.name);
        const Verdict direct = directVerdict(c.items), traversal = traversalVerdict(c.items);
        EXPECT_EQ(direct.word, c.direct.word);
        EXPECT_EQ(direct.reason, c.direct.reason);
        EXPECT_EQ(traversal.word, c.traversal.word);
        EXPECT_EQ(traversal.reason, c.traversal.reason);
        // Only the direct verdict counts here: a symmetric NAT makes the traversal unlikely, yet a
        // connect is still expected to be possible.
        const bool possible = c.direct.word == "possible";
        EXPECT_EQ(connectPossible(direct), possible);

        const json report = jsonReport(c.items, direct, traversal);
        EXPECT_EQ(report["directTunnel"], json({{"verdict", c.direct.word}, {"reason", c.direct.reason}}));
        EXPECT_EQ(report["natTraversal"], json({{"verdict", c.traversal.word}, {"reason", c.traversal.reason}}));
        EXPECT_EQ(report["connectPossible"], possible);
    }
}

// ordered_json keeps members in the order of insertion, so the result shows the report's real
// order; a plain nlohmann::json would hand them back sorted by key.
std::vector<std::string> membersOf(const json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
}

TEST(CheckVerdicts, JsonReportListsTheItemsThenTheVerdicts) {
    // One unknown and one problem item, neither of them shared, so the report has to carry all
    // three status words.
    auto items = with({{"natMapping", UNKNOWN}, {"dns", PROBLEM}});
    items[0].facts["interface"] = "eth0";
    // A fact that is present but null has to survive into the report as "gateway":null rather than
    // vanish.
    items[0].facts["gateway"] = nullptr;
    items[0].facts["mac"] = "02:00:00:00:00:01";
    items[4].facts["mappedPort"] = 40000;
    items[4].facts["seconds"] = 0.012;
    const json report = jsonReport(items, directVerdict(items), traversalVerdict(items));

    // The nine item keys in the order of allOk(), then the three members that sum up the check.
    EXPECT_EQ(membersOf(report),
              (std::vector<std::string>{"defaultRoute", "gatewayName", "gatewayTcp", "gatewayTls", "stunServer",
                                        "natMapping", "openvpn", "tun", "dns", "directTunnel", "natTraversal",
                                        "connectPossible"}));
    // Status and detail first, then the item's facts in their own order, nulls kept.
    EXPECT_EQ(report["defaultRoute"].dump(),
              R"({"status":"ok","detail":"default route works","interface":"eth0","gateway":null,)"
              R"("mac":"02:00:00:00:00:01"})");
    // Comparing the dumped text pins the order of the members as well as the form of the numbers.
    EXPECT_EQ(report["stunServer"].dump(),
              R"({"status":"ok","detail":"STUN server works","mappedPort":40000,"seconds":0.012})");
    // This item was given no facts, so nothing may follow status and detail.
    EXPECT_EQ(report["natMapping"].dump(), R"({"status":"unknown","detail":"NAT mapping works"})");
    EXPECT_EQ(report["dns"]["status"], "problem");
    EXPECT_EQ(membersOf(report["directTunnel"]), (std::vector<std::string>{"verdict", "reason"}));
    EXPECT_TRUE(report["connectPossible"].is_boolean());
}

TEST(CheckVerdicts, TextReportOneLineAnItemThenTheVerdicts) {
    std::vector<CheckItem> items = with({{"gatewayTcp", PROBLEM}, {"natMapping", UNKNOWN}});
    // Keeps the items up to natMapping and drops openvpn, tun and dns. Missing shared items do not
    // count as problems: the expected reason names gateway TCP alone.
    items.resize(6);
    items[2].detail = "no connection to port 443: 192.0.2.1: no answer within 2.5 s";
    // The status is padded to nine characters, so that "ok" and "problem" put the titles in the
    // same column. The unknown mapping is not mentioned in the traversal's reason, since the
    // shared problem comes first.
    EXPECT_EQ(textReport(items, directVerdict(items), traversalVerdict(items)),
              "\nVorlan SASE Client NETWORK CHECK\n"
              "\tok       default route: default route works\n"
              "\tok       gateway name: gateway name works\n"
              "\tproblem  gateway TCP: no connection to port 443: 192.0.2.1: no answer within 2.5 s\n"
              "\tok       gateway TLS: gateway TLS works\n"
              "\tok       STUN server: STUN server works\n"
              "\tunknown  NAT mapping: NAT mapping works\n"
              "\n\tdirect tunnel: blocked (problem with gateway TCP)\n"
              "\tNAT traversal: unlikely (problem with gateway TCP)\n");
}

}  // namespace
