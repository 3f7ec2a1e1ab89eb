// Reading members of the gateway's answers and of config.json: pure helpers,
// free of the session.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

using json = nlohmann::ordered_json;

// JSON truth test of gateway answers: absent, null, false, 0, "", [] and {} are false.
bool truthy(const json& obj, const std::string& key);
// obj[key] as a string; throws Failure naming the member when it is missing or not a string.
std::string requireString(const json& obj, const std::string& key, const std::string& where);
