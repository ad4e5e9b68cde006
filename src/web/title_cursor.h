// A place in a title listing as a link carries it: "KEY:ID", the sort key in decimal, then the id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/interfaces.h"

std::string cursorText(const TitleCursor& cursor);
// The place a cursorText() names; nothing for any other text.
std::optional<TitleCursor> parseCursor(std::string_view text);
