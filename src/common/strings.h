// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool equalsFold(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool containsFold(std::string_view haystack, std::string_view needle);
std::vector<std::string> split(std::string_view s, char sep);

// Reads an environment variable; unset gives "".
std::string getEnv(const char* name);

// Percent-decoding as in URL paths ('+' stays '+'). Fails on a bad escape.
bool pathUnescape(std::string_view in, std::string& out);
// Percent-decoding as in query strings ('+' becomes a space). Fails on a bad escape.
bool queryUnescape(std::string_view in, std::string& out);
// Query escaping: unreserved characters stay, space becomes '+', the rest %XX.
std::string queryEscape(std::string_view in);

// Text for XML or HTML character data and attribute values: markup characters
// and line breaks become references, so data can never change the structure.
std::string xmlEscape(std::string_view s);

// Rewrites dumped JSON so that it can sit inside a <script> element: "<", ">" and "&" become
// \u003c, \u003e, \u0026, and U+2028/U+2029 (line ends to JavaScript) \u2028/\u2029. Those
// bytes only occur inside JSON strings, so the rewrite never changes the document's meaning.
std::string scriptSafeJSON(std::string_view json);

// Parses a whole decimal number; false on anything else (sign allowed, no blanks).
bool parseInt64(std::string_view s, long long& out);
