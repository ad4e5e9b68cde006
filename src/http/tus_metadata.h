// The Upload-Metadata header of a resumable upload.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Parses "key base64,key base64" (a key may stand alone, with an empty value); nullopt when a
// pair is malformed or a value is not base64.
std::optional<std::multimap<std::string, std::string>> parseTusMetadata(std::string_view header);
