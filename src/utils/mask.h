// Keeps secrets out of log lines.
#pragma once
#include <nlohmann/json.hpp>

// Copy of value with every member named password, encrypted, token or
// auth_token replaced by "***", at any depth. Members whose value is null stay.
nlohmann::ordered_json maskSecrets(const nlohmann::ordered_json& value);
