// One finding of the network check: what the probes give and the verdicts read.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

enum class ItemStatus { Ok, Problem, Unknown };

struct CheckItem {
    std::string key;    // member name in the JSON form
    std::string title;  // what the line is about
    ItemStatus status = ItemStatus::Problem;
    std::string detail;
    nlohmann::ordered_json facts = nlohmann::ordered_json::object();
};

// The status as the report writes it: "ok", "problem" or "unknown".
inline const char* statusWord(ItemStatus status) {
    switch (status) {
        case ItemStatus::Ok: return "ok";
        case ItemStatus::Problem: return "problem";
        case ItemStatus::Unknown: return "unknown";
    }
    return "problem";
}
