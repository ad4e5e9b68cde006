// Which TV shelf a title goes on, as the upload forms and the TV screens sort titles.
#pragma once

#include <string>
#include <string_view>

// The shelf a title sits on: "show", "clip" or "movie". An explicit shelf wins; otherwise the
// category decides ("series" or "tv" anywhere, or "shows": show; "shorts": clip).
std::string shelfOf(std::string_view shelf, std::string_view category);
