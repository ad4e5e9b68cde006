// Fields of the small JSON files under data/ (encode jobs, recordings), read leniently: a field
// of the wrong type reads as missing, since such a file may have been edited by hand.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

inline std::string jsonText(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class Number>
Number jsonNumber(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<Number>() : Number{0};
}
