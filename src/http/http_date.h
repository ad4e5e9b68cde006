// HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") for Last-Modified,
// the conditional request headers and cookie expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Formats whole seconds since 1970 as an IMF-fixdate in GMT.
std::string formatHTTPDate(int64_t unixSeconds);
// Parses the three date forms HTTP/1.1 recipients must accept (IMF-fixdate,
// RFC 850, asctime); nullopt when the text is none of them.
std::optional<int64_t> parseHTTPDate(std::string_view text);
