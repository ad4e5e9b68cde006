// UTF-8 helpers for the store's text matching: searches and group names compare whole Unicode
// letters ("Новости" matches "новости"), not just ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at the start of s. An invalid or truncated sequence (overlong forms,
// surrogates, values past U+10FFFF) decodes as U+FFFD with length 1, so every byte is consumed.
// s must not be empty.
char32_t decodeRune(std::string_view s, std::size_t& length);

// Appends c in UTF-8.
void appendRune(std::string& out, char32_t c);

// Lower-cases every letter; invalid bytes become U+FFFD.
std::string lowerText(std::string_view s);

// True when a and b are equal ignoring letter case (simple case folding, so "Σ", "σ" and "ς"
// all match).
bool equalFoldText(std::string_view a, std::string_view b);

// One spelling for every text equalFoldText() takes as equal: equalFoldText(a, b) exactly when
// foldText(a) == foldText(b). For keys a database compares.
std::string foldText(std::string_view s);

// s with every invalid UTF-8 byte replaced by U+FFFD.
std::string validUTF8(std::string_view s);
