/*
 * Follows the device menu from the login data to the user's answer. deviceList joins the own and
 * the guest devices into one list, preselectedEntry picks an index in it, deviceMenu renders the
 * text with a default number, and selectionIndex turns a typed answer back into an index. Numbers
 * shown to the user start at 1 and run on across both groups, while indices start at 0.
 */
#include <gtest/gtest.h>

#include "client/gateway/devicelist.h"
#include "support/device_entries.h"
#include "utils/failure.h"

using json = nlohmann::ordered_json;

namespace {

using testsupport::deviceEntry;

DeviceList listOf(json own, json guests) {
    return deviceList(json{{"auth_token", "t"}, {"VPNUser", own}, {"VPNGuestUsers", guests}});
}

// The value() call throws when nothing is preselected, which is the outcome for an empty list, so
// this helper needs at least one entry.
DeviceMenu menuFor(const DeviceList& list, const json& connectTo) {
    return deviceMenu(list, preselectedEntry(list.entries, connectTo).value());
}

TEST(DeviceMenuTest, OwnAndGuestDevicesWithTheStoredChoiceMarked) {
    // The true given for SN-B shows as the star behind its name, while the star before the number
    // marks the stored choice. The stored entry is built without that flag and still matches.
    const DeviceList list = listOf({deviceEntry("a", "SN-A", "Head office"), deviceEntry("b", "SN-B", "Branch", true)},
                                   {deviceEntry("c", "SN-C", "Lab")});
    const DeviceMenu menu = menuFor(list, deviceEntry("b", "SN-B", "Branch"));
    EXPECT_EQ(menu.text,
              "\n\tVORLAN CORES:\n"
              "\t  1) SN-A (Head office)\n"
              "\t* 2) SN-B (Branch *)\n"
              "\n\tVORLAN CORES:\n"
              "\t  3) SN-C (Lab)\n");
    EXPECT_EQ(menu.defaultNumber, 2u);
}

TEST(DeviceMenuTest, OneHeadingWhenOnlyOneKindOfDevice) {
    const json devices = {deviceEntry("a", "SN-A", "A"), deviceEntry("b", "SN-B", "B")};
    const std::string expected = "\n\tVORLAN CORES:\n\t* 1) SN-A (A)\n\t  2) SN-B (B)\n";
    EXPECT_EQ(menuFor(listOf(json::array(), devices), json::object()).text, expected);
    EXPECT_EQ(menuFor(listOf(devices, json::array()), json::object()).text, expected);
}

TEST(DeviceMenuTest, AStoredDeviceNoLongerListedPreselectsTheFirst) {
    const DeviceList list = listOf({deviceEntry("a", "SN-A", "A"), deviceEntry("b", "SN-B", "B")}, json::array());
    // A stored device that is not found falls back to index 0, shown as number 1; an empty list
    // has no such fallback and gives nullopt.
    EXPECT_EQ(preselectedEntry(list.entries, deviceEntry("gone", "SN-X", "X")), 0u);
    EXPECT_EQ(menuFor(list, deviceEntry("gone", "SN-X", "X")).defaultNumber, 1u);
    EXPECT_EQ(preselectedEntry(json::array(), json::object()), std::nullopt);
}

TEST(DeviceMenuTest, EveryEntryOfTheStoredDeviceIsMarkedAndTheLastIsTheDefault) {
    const DeviceList list = listOf({deviceEntry("a", "SN-A", "A"), deviceEntry("b", "SN-B", "B")}, {deviceEntry("a", "SN-A", "A")});
    const DeviceMenu menu = menuFor(list, deviceEntry("a", "SN-A", "A"));
    EXPECT_EQ(menu.text,
              "\n\tVORLAN CORES:\n\t* 1) SN-A (A)\n\t  2) SN-B (B)\n\n\tVORLAN CORES:\n\t* 3) SN-A (A)\n");
    EXPECT_EQ(menu.defaultNumber, 3u);
    // The preselected index is the first match, 0, although the menu's default is the last marked
    // number, 3. The default is therefore not simply the index plus one.
    EXPECT_EQ(preselectedEntry(list.entries, deviceEntry("a", "SN-A", "A")), 0u);
}

TEST(DeviceMenuTest, LabelsFallBackWhenMembersAreMissing) {
    const DeviceList list =
        listOf({deviceEntry("a", nullptr, "Only name"), deviceEntry("b", "SN-ONLY", nullptr), deviceEntry("c", nullptr, nullptr)},
               json::array());
    EXPECT_EQ(menuFor(list, json::object()).text,
              "\n\tVORLAN CORES:\n\t* 1) Only name (Only name)\n\t  2) SN-ONLY (SN-ONLY)\n\t  3) Unknown (Unknown)\n");
}

TEST(DeviceMenuTest, TargetMatchesWithoutRegardToCase) {
    const json devices = {deviceEntry("a", nullptr, "No serial"), deviceEntry("b", "sn-Bb", "B"), deviceEntry("c", "SN-BB", "C")};
    // Entry 0 has no serial and is passed over. Entries 1 and 2 both match once case is ignored,
    // and the first of them wins. The shorter SN-B finds nothing, because a prefix is no match.
    EXPECT_EQ(findBySerial(devices, "SN-bB"), 1u);
    EXPECT_EQ(findBySerial(devices, "SN-B"), std::nullopt);
    // letters outside ASCII fold as well, as the user name does
    const json unicode = {deviceEntry("d", "SN-\u00c9T\u00c9-\u0394", "D"), deviceEntry("e", "\u041a\u0410-7", "E")};
    EXPECT_EQ(findBySerial(unicode, "sn-\u00e9t\u00e9-\u03b4"), 0u);
    EXPECT_EQ(findBySerial(unicode, "\u043a\u0430-7"), 1u);
    EXPECT_EQ(findBySerial(unicode, "sn-ete-\u03b4"), std::nullopt);
}

TEST(DeviceMenuTest, SelectionAnswers) {
    // With three entries "3" gives index 2 and "4" gives nothing. Surrounding blanks and a plus
    // sign are accepted, trailing characters are not, and the number of twenty digits, too large
    // for 64 bits, must be refused rather than wrap round.
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        {"1", 0},      {"3", 2},          {" 2 ", 1},          {"\t3", 2},         {"+2", 1},
        {"0", {}},     {"4", {}},         {"-1", {}},          {"Q", {}},          {"abc", {}},
        {"2x", {}},    {"1.0", {}},       {"", {}},            {"   ", {}},        {"99999999999999999999", {}},
    };
    for (const auto& [answer, index] : cases) EXPECT_EQ(selectionIndex(answer, 3), index) << '"' << answer << '"';
}

TEST(DeviceMenuTest, MalformedDeviceListsAreFailuresNamingTheMember) {
    // The rows break one member at a time: missing, an object instead of an array, or an array
    // whose entry is a string.
    const std::pair<json, const char*> cases[] = {
        {json{{"VPNGuestUsers", json::array()}}, "VPNUser"},
        {json{{"VPNUser", json::object()}, {"VPNGuestUsers", json::array()}}, "VPNUser"},
        {json{{"VPNUser", json::array()}}, "VPNGuestUsers"},
        {json{{"VPNUser", json::array({"SN-A"})}, {"VPNGuestUsers", json::array()}}, "VPNUser"},
    };
    for (const auto& [loginData, member] : cases) {
        try {
            deviceList(loginData);
            ADD_FAILURE() << loginData << " was accepted";
        } catch (const Failure& f) {
            EXPECT_NE(std::string(f.what()).find(member), std::string::npos) << f.what();
        }
    }
}

}  // namespace
