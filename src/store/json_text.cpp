#include "store/json_text.h"

#include <array>
#include <cstddef>

#include "store/unicode_text.h"

namespace {

// Bytes copied as they are: printable ASCII other than the quote, the backslash and the
// three HTML characters. Everything else takes the slow path.
constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int b = 0x20; b < 0x80; ++b) {
        plain[static_cast<std::size_t>(b)] =
            b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
    }
    return plain;
}();

}  // namespace

// Escapes as browsers need when the text ends up inside a <script>: "<", ">" and "&" as
// \u003c, \u003e, \u0026, and U+2028/U+2029, which end a line in JavaScript. Invalid UTF-8
// bytes become \ufffd so the file is always valid UTF-8.
void appendJSONString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (kPlain[b]) {
            ++i;
            continue;
        }
        if (b < 0x80) {
            out.append(s.substr(start, i - start));
            switch (b) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    out.append("\\u00");
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0xF]);
            }
            ++i;
            start = i;
            continue;
        }
        std::size_t n = 0;
        char32_t c = decodeRune(s.substr(i), n);
        if (c == kReplacementChar && n == 1) {
            out.append(s.substr(start, i - start));
            out.append("\\ufffd");
            i += n;
            start = i;
            continue;
        }
        if (c == 0x2028 || c == 0x2029) {
            out.append(s.substr(start, i - start));
            out.append(c == 0x2028 ? "\\u2028" : "\\u2029");
            i += n;
            start = i;
            continue;
        }
        i += n;
    }
    out.append(s.substr(start));
    out.push_back('"');
}

std::string jsonString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    appendJSONString(out, s);
    return out;
}
