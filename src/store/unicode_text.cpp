/*
 * Decodes UTF-8 into code points, changes their case and encodes them again. The text functions
 * step through their input by the length decodeRune() reports, which is at least 1, so their loops
 * finish on malformed input too. Case changes outside ASCII come from one locale object made on
 * first use; when it can't be made, those letters keep their case and only ASCII ones are mapped.
 */
#include "store/unicode_text.h"

#include <locale.h>
#include <wctype.h>

namespace {

// glibc's built-in C.UTF-8 locale carries the full Unicode case tables, whatever locale the
// process runs in.
locale_t unicodeLocale() {
    // Made once, on the first call, and kept for the life of the process. A failed newlocale()
    // leaves a null locale, kept as well, so callers test for it before towlower_l() and
    // towupper_l().
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

char32_t toLowerRune(char32_t c) {
    if (c < 0x80) {
        return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    }
    locale_t loc = unicodeLocale();
    if (loc == static_cast<locale_t>(0)) {
        return c;
    }
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

// Maps every member of a case-folding orbit to one representative: upper then lower brings
// "ς", "σ" and "Σ" to "σ", and "K" (Kelvin sign) and "k" to "k".
char32_t foldRune(char32_t c) {
    if (c < 0x80) {
        return toLowerRune(c);
    }
    locale_t loc = unicodeLocale();
    if (loc == static_cast<locale_t>(0)) {
        return c;
    }
    // Lowering alone would leave "ς" (U+03C2) as it is. Raising it first gives "Σ" (U+03A3), and
    // lowering that gives "σ" (U+03C3).
    auto upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(upper), loc));
}

bool isASCII(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

char32_t decodeRune(std::string_view s, std::size_t& length) {
    auto b0 = static_cast<unsigned char>(s[0]);
    // Set before any check, so each U+FFFD returned below for bad input moves the caller on by one
    // byte.
    length = 1;
    if (b0 < 0x80) {
        return b0;
    }
    // The bounds test comes first: a sequence cut off by the end of s fails here, before bits()
    // would read past it.
    auto cont = [&](std::size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    auto bits = [&](std::size_t i) { return static_cast<char32_t>(s[i] & 0x3F); };
    // C0 and C1 are left out because they could only start overlong ASCII. D0 9D gives 0x10 << 6 |
    // 0x1D = 0x41D, "Н".
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) {
            return kReplacementChar;
        }
        length = 2;
        return (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) {
            return kReplacementChar;
        }
        char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
        // E0 80 80 would give 0 in three bytes, and ED A0 80 the surrogate 0xD800; both pass the
        // byte checks and are caught by value.
        if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) {
            return kReplacementChar;
        }
        length = 3;
        return c;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) {
            return kReplacementChar;
        }
        char32_t c =
            (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
        if (c < 0x10000 || c > 0x10FFFF) {
            return kReplacementChar;
        }
        length = 4;
        return c;
    }
    return kReplacementChar;
}

void appendRune(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string lowerText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    if (isASCII(s)) {
        for (char c : s) {
            out.push_back(static_cast<char>(toLowerRune(static_cast<unsigned char>(c))));
        }
        return out;
    }
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 0;
        appendRune(out, toLowerRune(decodeRune(s.substr(i), n)));
        i += n;
    }
    return out;
}

// Keeps a position for each text, as matching letters can differ in size: the Kelvin sign takes
// three bytes, "k" one. Invalid bytes decode to U+FFFD and so match each other.
bool equalFoldText(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        std::size_t n = 0;
        std::size_t m = 0;
        char32_t x = decodeRune(a.substr(i), n);
        char32_t y = decodeRune(b.substr(j), m);
        if (x != y && foldRune(x) != foldRune(y)) {
            return false;
        }
        i += n;
        j += m;
    }
    return i == a.size() && j == b.size();
}

std::string foldText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 0;
        appendRune(out, foldRune(decodeRune(s.substr(i), n)));
        i += n;
    }
    return out;
}

std::string validUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(s[i]);
            ++i;
            continue;
        }
        std::size_t n = 0;
        char32_t c = decodeRune(s.substr(i), n);
        // A real U+FFFD in the text has length 3 and is copied; length 1 marks an invalid byte,
        // which grows to three bytes.
        if (c == kReplacementChar && n == 1) {
            appendRune(out, kReplacementChar);
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}
