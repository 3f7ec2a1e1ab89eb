// The gateway's answers as a run uses them: the login and two-factor answers,
// the device lists they carry, the device menu and the typed selection.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "client/gateway/devicelist.h"
#include "client/gateway/loginanswer.h"
#include "client/store/configrules.h"
#include "fuzz_support.h"
#include "utils/failure.h"

namespace {

// The connectTo value is any JSON that parsed, so it need not be an object or resemble a stored
// choice.
void checkMenu(const DeviceList& list, const json& connectTo, const std::string& answer) {
    const auto preselected = preselectedEntry(list.entries, connectTo);
    // This must hold whatever connectTo is, so the return below is taken only for an empty list.
    FUZZ_CHECK(preselected.has_value() == !list.entries.empty(), "no preselection of a non-empty list");
    if (!preselected) return;
    FUZZ_CHECK(*preselected < list.entries.size(), "preselection outside the list");
    const DeviceMenu menu = deviceMenu(list, *preselected);
    // Menu numbers count from 1 while the preselection is an index from 0, hence the inclusive
    // upper bound here and the strict one above.
    FUZZ_CHECK(menu.defaultNumber >= 1 && menu.defaultNumber <= list.entries.size(), "default outside the menu");
    FUZZ_CHECK(!menu.text.empty() && menu.text.back() == '\n', "menu text not ended by a line feed");
    // Two headings are expected only when both kinds of device are present: 2 own devices out of 5
    // give two, 0 or 5 out of 5 give one. At two lines a heading, the mixed menu needs at least 5
    // + 2 * 2 = 9 lines.
    const size_t headings = list.ownCount == 0 || list.ownCount == list.entries.size() ? 1 : 2;
    const auto lines = static_cast<size_t>(std::count(menu.text.begin(), menu.text.end(), '\n'));
    // A device name with a line break in it would add lines; names are
    // shown as sent, so only a lower bound holds here.
    FUZZ_CHECK(lines >= list.entries.size() + 2 * headings, "menu lines missing");

    const auto chosen = selectionIndex(answer, list.entries.size());
    if (chosen) FUZZ_CHECK(*chosen < list.entries.size(), "selection outside the list");
    const size_t index = chosen.value_or(*preselected);
    const json& entry = list.entries[index];
    if (!missingChoiceMember(entry).empty()) return;
    const json choice = storedChoice(entry);
    FUZZ_CHECK(choice.size() == 4 && missingChoiceMember(choice).empty(), "stored choice lacks a member");
    (void)choiceText(choice);
    // The stored choice is found again by its serial number and preselected next time.
    const auto found = findBySerial(list.entries, choice["SerialNum"].get<std::string>());
    // Serial numbers may repeat in a fuzzed list, so an earlier hit is accepted: with index 3
    // chosen and the same serial at 1, found may be 1 but not 4.
    FUZZ_CHECK(found.has_value() && *found <= index, "a stored choice not found by its serial number");
    const auto again = preselectedEntry(list.entries, choice);
    FUZZ_CHECK(again && list.entries[*again]["VC_id"] == choice["VC_id"], "the stored choice not preselected");
}

void checkLogin(FuzzedDataProvider& in) {
    const std::string answer = in.ConsumeRandomLengthString(16);
    const std::string connectToText = in.ConsumeRandomLengthString(256);
    auto body = fuzz::parseJson(in.ConsumeRemainingBytesAsString());
    if (!body) return;
    json loginData = json::object();
    bool accepted = false;
    try {
        // Only Failure counts as an orderly refusal; another exception, such as a JSON type error,
        // escapes the target and ends the run as a finding.
        accepted = readLoginAnswer(*body, loginData);
    } catch (const Failure&) {
        return;
    }
    FUZZ_CHECK(loginData.is_object(), "login data that is not an object");
    if (!accepted) {
        FUZZ_CHECK(loginData["message"].is_string(), "a refusal without its message");
        return;
    }
    if (truthy(loginData, "local")) return;
    DeviceList list;
    try {
        list = deviceList(loginData);
    } catch (const Failure&) {
        return;
    }
    FUZZ_CHECK(list.ownCount <= list.entries.size(), "more own devices than devices");
    // Indexing the non-const loginData turns an absent list into null, whose size is 0, so the sum
    // also holds when one list is missing.
    FUZZ_CHECK(list.entries.size() == loginData["VPNUser"].size() + loginData["VPNGuestUsers"].size(),
               "the device list lost or gained entries");
    auto connectTo = fuzz::parseJson(connectToText);
    checkMenu(list, connectTo ? *connectTo : json::object(), answer);
}

void checkTwoFactor(FuzzedDataProvider& in) {
    auto body = fuzz::parseJson(in.ConsumeRemainingBytesAsString());
    if (!body) return;
    json loginData = json::object();
    try {
        // loginData starts as an empty object, so a member the reader did not set reads as null
        // and fails the string test.
        if (readTwoFactorAnswer(*body, loginData)) FUZZ_CHECK(loginData["auth_token"].is_string(), "no token");
        else FUZZ_CHECK(loginData["message"].is_string(), "a refused code without its message");
    } catch (const Failure&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // FuzzedDataProvider takes numbers from the end of the input and strings from the front, so
    // the last byte picks the branch: odd for login, even for two-factor.
    if (in.ConsumeBool()) checkLogin(in);
    else checkTwoFactor(in);
    return 0;
}
