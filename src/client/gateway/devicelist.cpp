#include "client/gateway/devicelist.h"

#include <cctype>

#include "client/store/jsonfields.h"
#include "utils/failure.h"
#include "utils/printable.h"
#include "utils/utf8.h"

namespace {

// A member that counts only when it is a string.
std::optional<std::string> text(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void append(const json& loginData, const char* key, json& entries) {
    auto it = loginData.find(key);
    if (it == loginData.end() || !it->is_array())
        throw Failure(std::string("The login data lacks the device list \"") + key + "\"");
    for (const json& entry : *it) {
        if (!entry.is_object())
            throw Failure(std::string("The device list \"") + key + "\" holds an entry that is not an object");
        entries.push_back(entry);
    }
}

// Entries with the same device identifier are the same device; an entry
// without one only matches itself.
bool sameDevice(const json& entries, std::size_t a, std::size_t b) {
    if (a == b) return true;
    auto idA = text(entries[a], "VC_id"), idB = text(entries[b], "VC_id");
    return idA && idB && *idA == *idB;
}

std::string secondLabel(const json& entry) {
    return printable(text(entry, "VCName").value_or(text(entry, "SerialNum").value_or("Unknown")));
}

}  // namespace

DeviceList deviceList(const json& loginData) {
    DeviceList list;
    if (!loginData.is_object()) throw Failure("The login data is not a JSON object");
    append(loginData, "VPNUser", list.entries);
    list.ownCount = list.entries.size();
    append(loginData, "VPNGuestUsers", list.entries);
    return list;
}

std::optional<std::size_t> findBySerial(const json& entries, const std::string& serial) {
    const std::string wanted = lowerText(serial);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (auto sn = text(entries[i], "SerialNum"); sn && lowerText(*sn) == wanted) return i;
    return std::nullopt;
}

std::optional<std::size_t> preselectedEntry(const json& entries, const json& connectTo) {
    if (entries.empty()) return std::nullopt;
    if (connectTo.is_object())
        if (auto stored = text(connectTo, "VC_id"))
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (text(entries[i], "VC_id") == stored) return i;
    return 0;
}

std::string firstLabel(const json& entry) {
    return printable(text(entry, "SerialNum").value_or(text(entry, "VCName").value_or("Unknown")));
}

DeviceMenu deviceMenu(const DeviceList& list, std::size_t preselected) {
    DeviceMenu menu;
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
        const std::size_t n = i + 1;
        if (n == 1 || n == list.ownCount + 1) menu.text += "\n\tVORLAN CORES:\n";
        const bool marked = sameDevice(list.entries, i, preselected);
        if (marked) menu.defaultNumber = n;
        const json& entry = list.entries[i];
        menu.text += std::string("\t") + (marked ? "* " : "  ") + std::to_string(n) + ") " + firstLabel(entry) +
                     " (" + secondLabel(entry) + (truthy(entry, "SiteToSite") ? " *)" : ")") + "\n";
    }
    return menu;
}

std::optional<std::size_t> selectionIndex(const std::string& answer, std::size_t count) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = answer.find_first_not_of(blanks);
    if (first == std::string::npos) return std::nullopt;
    std::string digits = answer.substr(first, answer.find_last_not_of(blanks) - first + 1);
    if (digits[0] == '+') digits.erase(0, 1);
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    for (unsigned char c : digits)
        if (!std::isdigit(c)) return std::nullopt;
    const std::size_t n = std::stoul(digits);
    if (n < 1 || n > count) return std::nullopt;
    return n - 1;
}
