// What the analytics page sums over the library, kept by the stores as titles change.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The titles of one category and their views.
struct CategoryTotals {
    std::int64_t Titles = 0;
    std::int64_t Views = 0;

    bool operator==(const CategoryTotals&) const = default;
};

// Sums over every title, pending and private ones included.
struct LibraryTotals {
    std::int64_t Titles = 0;
    std::int64_t Views = 0;
    std::int64_t Pending = 0;                            // status "pending" in any case
    std::int64_t Private = 0;                            // status "private" in any case
    std::map<std::string, CategoryTotals> Categories{};  // by category as written, "" for none

    bool operator==(const LibraryTotals&) const = default;
};
