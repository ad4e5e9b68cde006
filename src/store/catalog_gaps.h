// What a search engine would find missing in the library, kept by the stores as titles change.
#pragma once

#include <cstdint>

// Over the publicly listed titles, their texts trimmed.
struct CatalogGaps {
    std::int64_t NoDescription = 0;
    std::int64_t NoPoster = 0;
    std::int64_t ShortTitle = 0;      // under 8 bytes
    std::int64_t DuplicateTitle = 0;  // titles (ASCII letters in any case) borne by more than one

    bool operator==(const CatalogGaps&) const = default;
};
