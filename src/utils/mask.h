// Keeps secrets out of log lines.
#pragma once
#include <nlohmann/json.hpp>

// Copy of value with the value of every secret member replaced by "***", at
// any depth: password, encrypted, token, auth_token, tlsCrypt, and every
// member whose name holds "key" or "secret" in any case. Members whose value
// is null stay.
nlohmann::ordered_json maskSecrets(const nlohmann::ordered_json& value);
