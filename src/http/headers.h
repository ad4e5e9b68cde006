// An ordered header list with case-insensitive names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Headers {
public:
    using Entry = std::pair<std::string, std::string>;

    // First value of the header, or "" when absent.
    std::string get(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const;
    // Replaces every value of the header with one value.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);
    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};
