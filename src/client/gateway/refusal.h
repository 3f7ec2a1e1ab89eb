// The opening of every message that refuses a connect to a device.
#pragma once
#include <string>

inline const std::string REFUSAL = "Cannot make a Vorlan SASE Client connection. ";
