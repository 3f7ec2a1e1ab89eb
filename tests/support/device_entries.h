// A device entry as the gateway's device list holds it.
#pragma once

#include <nlohmann/json.hpp>

namespace testsupport {

// The members given as nullptr are left out.
inline nlohmann::ordered_json deviceEntry(const char* id, const char* serial, const char* name,
                                          bool siteToSite = false) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    if (id) e["VC_id"] = id;
    if (name) e["VCName"] = name;
    if (serial) e["SerialNum"] = serial;
    e["conType"] = "VPNUser";
    if (siteToSite) e["SiteToSite"] = true;
    return e;
}

}  // namespace testsupport
