// Content types of served bytes: by file extension and by content sniffing.
#pragma once

#include <string>
#include <string_view>

// The number of leading bytes sniffContentType looks at.
inline constexpr size_t kSniffLen = 512;

// Guesses the type of content from its first bytes (only the first kSniffLen
// are considered) following the WHATWG MIME-sniffing patterns. Never empty:
// "text/plain; charset=utf-8" for text, "application/octet-stream" otherwise.
std::string sniffContentType(std::string_view data);

// The content type of a file extension such as ".css" (case-insensitive,
// leading dot included); "" when unknown.
std::string mimeTypeByExtension(std::string_view ext);
