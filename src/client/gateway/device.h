// The device owner: which Vorlan Core the connect goes to, checked at the
// gateway, and the tunnel parameters (`vpnConfig`) the gateway gave for it.
#pragma once
#include <string>

#include "client/store/jsonfields.h"

class ConfigFile;
class GatewayClient;
struct DeviceList;

class DeviceChoice {
public:
    DeviceChoice(ConfigFile& config, GatewayClient& gateway);
    // The serial number of --target (or of the stored device, for a watcher
    // without a terminal): chosen without the menu while it names a device.
    void setTarget(const std::string& serial) { target = serial; }
    // The device to connect to: the target, else the menu of the login's
    // lists. The choice becomes the stored one (`connectTo`).
    void connectToSelection();
    // The stored choice checked at the gateway, its tunnel parameters fetched;
    // false after saying why it cannot be used.
    bool validateSelection();
    // A device refused by the gateway is not taken again without the menu.
    void forgetTarget() { target.clear(); }
    // Whether the last validateSelection failed because the gateway refused
    // the device or its tunnel (an error answer), not for the device's state
    // (offline, not activated, its server disabled), which may change.
    bool refusedByGateway() const { return refused; }
    // The tunnel parameters of the last validateSelection that succeeded.
    const json& parameters() const { return vpnConfig; }

private:
    bool chooseTarget(const DeviceList& list);
    void chooseFromMenu(const DeviceList& list);

    ConfigFile& config;
    GatewayClient& gateway;
    std::string target;
    json vpnConfig = json::object();
    bool refused = false;
};
