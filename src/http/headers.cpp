/*
 * Stores header fields as a plain list of name and value pairs in the order they were added, and
 * searches it linearly without regard to case. Repeated names are allowed, which fields such as
 * Set-Cookie need.
 */
#include "http/headers.h"

#include <algorithm>

#include "common/strings.h"

// Returns the first match only; "" can mean absent or empty, and has() tells which.
std::string Headers::get(std::string_view name) const {
    for (const auto& [k, v] : entries_) {
        if (equalsFold(k, name)) {
            return v;
        }
    }
    return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_) {
        if (equalsFold(k, name)) {
            out.push_back(v);
        }
    }
    return out;
}

bool Headers::has(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return equalsFold(e.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
    // Removes every entry of that name, so exactly one remains, now at the end of the list.
    del(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return equalsFold(e.first, name); });
}
