// Choosing the device to connect to, and checking it at the gateway.
#include "client/gateway/device.h"

#include "client/gateway/devicelist.h"
#include "client/gateway/gateway.h"
#include "client/gateway/refusal.h"
#include "client/store/config.h"
#include "client/store/configrules.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/printable.h"
#include "utils/prompt.h"
#include "utils/utf8.h"

namespace {

const json& memberOf(const json& obj, const char* key) {
    static const json absent;
    if (!obj.is_object()) return absent;
    auto it = obj.find(key);
    return it == obj.end() ? absent : *it;
}

// An entry the gateway sent without one of the members a stored choice needs
// is shown, but cannot be taken.
bool storable(const json& entry) {
    const std::string missing = missingChoiceMember(entry);
    if (missing.empty()) return true;
    const std::string line = "Vorlan Core " + firstLabel(entry) + " cannot be selected: its record lacks \"" +
                             missing + "\". Please choose another one.";
    print(line);
    LOG_ERROR("%s", line);
    return false;
}

bool refuse(const std::string& text) {
    print("\n" + text);
    LOG_ERROR("%s", text);
    return false;
}

std::string refusalReason(const json& answer) {
    return printable(requireString(memberOf(answer, "data"), "message", "The gateway's refusal"));
}

}  // namespace

DeviceChoice::DeviceChoice(ConfigFile& config, GatewayClient& gateway) : config(config), gateway(gateway) {}

// --target: true when it named a device that is now the choice.
bool DeviceChoice::chooseTarget(const DeviceList& list) {
    if (auto found = findBySerial(list.entries, target)) {
        if (storable(list.entries[*found])) {
            config.storeChoice(list.entries[*found]);
            return true;
        }
    } else {
        if (!askYesNo("\nVorlan Core with this serial number does not exist in your account!\n\n"
                      "Do you wish to select one from your account? (Y*/N): ",
                      true))
            throw EndOfRun{0};
    }
    target.clear();
    return false;
}

void DeviceChoice::chooseFromMenu(const DeviceList& list) {
    print("\nConnect to:");
    const auto preselected = preselectedEntry(list.entries, config.connectTo());
    if (!preselected) {
        // Not the user's choice: a connect that cannot make a tunnel fails.
        const std::string text = "No Vorlan Cores available to connect to! Exiting ... ";
        print(text);
        LOG_DEBUG("%s", text);
        throw EndOfRun{1};
    }
    LOG_DEBUG("Preselected Vorlan Core: %s", list.entries[*preselected]);
    const DeviceMenu menu = deviceMenu(list, *preselected);
    printRaw(menu.text);
    print("\n\tEXIT:\n\t  q) Quit");

    const std::size_t count = list.entries.size();
    for (;;) {
        const std::string answer = promptLine("\nSelection (" + std::to_string(menu.defaultNumber) + "): ",
                                                "give the device's serial number with -t");
        if (answer == "q") throw EndOfRun{0};
        auto chosen = answer.empty() ? preselected : selectionIndex(answer, count);
        if (!chosen) {
            const std::string text =
                "Invalid selection, should be between 1 - " + std::to_string(count) + ". Try again ...";
            print(text);
            LOG_ERROR("%s", text);
            continue;
        }
        if (storable(list.entries[*chosen])) return config.storeChoice(list.entries[*chosen]);
    }
}

void DeviceChoice::connectToSelection() {
    LOG_DEBUG("Method invoked => %s", json{{"target", target}});
    const DeviceList list = deviceList(gateway.login());
    if (!target.empty() && chooseTarget(list)) return;
    chooseFromMenu(list);
}

bool DeviceChoice::validateSelection() {
    LOG_DEBUG("Method invoked => %s", json::object());
    const json& choice = config.connectTo();
    const std::string vcId = requireString(choice, "VC_id", "connectTo");
    const std::string conType = requireString(choice, "conType", "connectTo");

    refused = false;
    const json device = gateway.restAPI("vc/get/" + vcId);
    if (truthy(device, "error")) {
        refused = true;
        return refuse(REFUSAL + refusalReason(device));
    }
    const json& record = memberOf(device, "data");
    if (!truthy(record, "online")) return refuse(REFUSAL + config.connectToStr() + " is offline!");
    const json& status = memberOf(record, "status");
    if (!status.is_number() || status.get<double>() != 4)
        return refuse(REFUSAL + config.connectToStr() + " has not been activated!");

    const json answer = gateway.restAPI("vc/vpn/config/" + vcId + "/" + conType);
    if (truthy(answer, "error")) {
        refused = true;
        return refuse(REFUSAL + refusalReason(answer));
    }
    const json& parameters = memberOf(answer, "data");
    if (!truthy(parameters, "enabled"))
        return refuse(REFUSAL + (conType == "VPN" ? "Site-to-Site Server" : "Server For Users") +
                      " is disabled on " + config.connectToStr() + "!");
    vpnConfig = parameters;
    return true;
}
