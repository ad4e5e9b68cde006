/*
 * Scans and rewrites text byte by byte, treating letters and blanks as ASCII whatever the locale,
 * so UTF-8 bytes pass through trimming and case folding unchanged. Both percent-decoders run
 * through one routine whose flag decides what '+' means, and the escapers build a new string in
 * one pass. The functions share no state. The view trimSpace returns points into the caller's
 * buffer, which must outlive it.
 */
#include "common/strings.h"

#include <charconv>
#include <cstdlib>

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns 0 to 15, or -1 for a character that is not a hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// On failure out holds whatever was decoded before the bad escape, so callers must not use it.
// Because out is cleared first, in must not be a view into it.
bool unescape(std::string_view in, std::string& out, bool plusIsSpace) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both digits must exist: "%41" passes with i = 0 and size 3, while "%4" has size 2
            // and fails.
            if (i + 2 >= in.size()) {
                return false;
            }
            int hi = hexValue(in[i + 1]);
            int lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            // The loop's own increment skips the '%' and this skips the two digits, so a decoded
            // character is not looked at again: "%2B" gives '+' even when a plus means a space.
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// Takes an unsigned char so that bytes above 127 compare as large values and end up escaped.
bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Folds byte by byte without allocating. Different sizes can be rejected at once because ASCII
// folding keeps the length.
bool equalsFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// substr shortens the count when s is shorter than the prefix, so no length check is needed.
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The size test must come first, or the unsigned subtraction would wrap around and substr would
// throw.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An empty needle is found at position 0, so it matches every haystack.
bool containsFold(std::string_view haystack, std::string_view needle) {
    return toLower(haystack).find(toLower(needle)) != std::string::npos;
}

// Keeps empty parts and returns at least one: "a,,b" gives "a", "", "b", "a," gives "a", "", and
// an empty input gives one empty string.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string getEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool pathUnescape(std::string_view in, std::string& out) { return unescape(in, out, false); }

bool queryUnescape(std::string_view in, std::string& out) { return unescape(in, out, true); }

std::string queryEscape(std::string_view in) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size());
    // The unsigned type keeps c >> 4 within 0..15 for the digit table. Byte 0xC3 has the halves 12
    // and 3 and becomes "%C3".
    for (unsigned char c : in) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

bool parseInt64(std::string_view s, long long& out) {
    if (s.empty()) {
        return false;
    }
    // from_chars accepts a leading minus but not a plus, so a plus is stepped over here.
    size_t start = (s[0] == '+') ? 1 : 0;
    auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), out);
    // Requires the parse to reach the end of the text. For "12x" out has already been set to 12
    // when false is returned, so callers must check the result first.
    return ec == std::errc() && ptr == s.data() + s.size() && start < s.size();
}

std::string xmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            // XML parsers turn literal tabs and line breaks in attribute values into spaces; as
            // references they survive.
            case '\t':
                out += "&#x9;";
                break;
            case '\n':
                out += "&#xA;";
                break;
            case '\r':
                out += "&#xD;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string scriptSafeJSON(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The length test keeps
            // the look-ahead inside the text, and other sequences starting with E2 are copied as
            // they are.
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}
