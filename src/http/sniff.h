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

// Whether bytes read as text: valid UTF-8 (a sequence cut at the very end allowed), no NUL, and
// at most one control byte other than white space per 64 bytes. Empty counts as text.
bool looksLikeText(std::string_view data);

// The content type of a file extension such as ".css" (case-insensitive,
// leading dot included); "" when unknown.
std::string mimeTypeByExtension(std::string_view ext);
