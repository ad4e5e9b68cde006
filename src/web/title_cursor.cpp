/*
 * Turns a listing position into link text and back, refusing text without a whole decimal key
 * before a colon.
 */
#include "web/title_cursor.h"

#include <charconv>

std::string cursorText(const TitleCursor& cursor) {
    return std::to_string(cursor.Key) + ":" + cursor.ID;
}

std::optional<TitleCursor> parseCursor(std::string_view text) {
    // The first colon splits, so an id may hold colons: "5:a:b" gives key 5 and id "a:b".
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    TitleCursor cursor;
    const char* end = text.data() + colon;
    auto [stop, ec] = std::from_chars(text.data(), end, cursor.Key);
    if (ec != std::errc() || stop != end || text.front() == '+') {
        return std::nullopt;
    }
    cursor.ID = std::string(text.substr(colon + 1));
    return cursor;
}
