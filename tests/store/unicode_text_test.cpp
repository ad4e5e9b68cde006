/*
 * Checks that lower-casing, case-insensitive comparison and rune decoding agree on non-ASCII and
 * malformed UTF-8 text.
 */
#include "store/unicode_text.h"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeText, LowerAndFold) {
    EXPECT_EQ(lowerText("ÉCOLE Ocean"), "école ocean");
    EXPECT_EQ(lowerText("НОВОСТИ"), "новости");
    EXPECT_EQ(lowerText("a\xff"), "a\uFFFD");

    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Folding maps rune to rune without expanding, so "ß" does not equal "SS", while both forms of
    // small sigma do match. Different malformed bytes compare equal because each becomes the
    // replacement character.
    const Case cases[] = {
        {"News", "news", true}, {"Россия", "РОССИЯ", true},   {"ΣΑΣ", "σας", true},
        {"\u212A", "k", true},  {"straße", "STRASSE", false}, {"News", "New", false},
        {"", "", true},         {"a\xff", "A\xfe", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(equalFoldText(c.a, c.b), c.equal);
        EXPECT_EQ(foldText(c.a) == foldText(c.b), c.equal);  // the key form agrees
    }
}

TEST(UnicodeText, DecodeRejectsMalformedSequences) {
    const char* bad[] = {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
    for (const char* s : bad) {
        std::size_t n = 0;
        EXPECT_EQ(decodeRune(s, n), kReplacementChar) << s;
        // One byte is consumed whatever length the lead byte announced, so a caller advancing by n
        // resumes at the very next byte.
        EXPECT_EQ(n, 1u);
    }
    std::size_t n = 0;
    EXPECT_EQ(decodeRune("\xf0\x9f\x8e\xac", n), char32_t{0x1F3AC});
    EXPECT_EQ(n, 4u);
}

}  // namespace
