/*
 * Reduces a title's free-text shelf and category to one of three shelf names, ignoring case.
 */
#include "library/shelf.h"

#include "common/strings.h"

std::string shelfOf(std::string_view shelf, std::string_view category) {
    const std::string s = toLower(trimSpace(shelf));
    if (s == "show" || s == "tv" || s == "series") {
        return "show";
    }
    if (s == "clip" || s == "short") {
        return "clip";
    }
    if (s == "movie" || s == "film") {
        return "movie";
    }
    // An unknown or empty shelf falls through to here: "TV Dramas" gives "show", "Trailers" gives
    // "movie".
    const std::string c = toLower(category);
    if (c.find("series") != std::string::npos || c.find("tv") != std::string::npos ||
        c == "shows") {
        return "show";
    }
    if (c == "shorts") {
        return "clip";
    }
    return "movie";
}
