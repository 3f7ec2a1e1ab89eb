// The account's device list and the menu from which the user picks a device.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

struct DeviceList {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();  // own devices, then guest devices
    std::size_t ownCount = 0;
};

// VPNUser followed by VPNGuestUsers of the login data. Throws Failure naming
// the member when one is missing, is not an array or holds a non-object.
DeviceList deviceList(const nlohmann::ordered_json& loginData);

// The first entry whose SerialNum equals serial, ignoring letter case.
std::optional<std::size_t> findBySerial(const nlohmann::ordered_json& entries, const std::string& serial);

// The first entry with the VC_id of the stored choice, else the first entry;
// nothing for an empty list.
std::optional<std::size_t> preselectedEntry(const nlohmann::ordered_json& entries,
                                            const nlohmann::ordered_json& connectTo);

struct DeviceMenu {
    std::string text;               // headings and numbered lines, each ended by a line feed
    std::size_t defaultNumber = 0;  // 1-based
};
// The numbered part of the menu for a non-empty list.
DeviceMenu deviceMenu(const DeviceList& list, std::size_t preselected);

// The entry index that a typed answer picks: a whole number 1 to count with
// blanks around it allowed; nothing otherwise.
std::optional<std::size_t> selectionIndex(const std::string& answer, std::size_t count);

// The label that names an entry first on its menu line.
std::string firstLabel(const nlohmann::ordered_json& entry);
