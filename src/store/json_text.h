// JSON strings as every file under data/ is written: "<", ">" and "&" as \u003c, \u003e, \u0026
// and U+2028/U+2029 escaped (the text stays safe inside a <script>), and invalid UTF-8 bytes as
// \ufffd, so that the file is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

// Appends the quoted, escaped string to out.
void appendJSONString(std::string& out, std::string_view s);
// The quoted, escaped string.
std::string jsonString(std::string_view s);
