// The subtitle converter on small files of each kind, and the files it must refuse.
#include "media/subtitles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* name;
    std::string in;
    // The whole expected output, byte for byte: the header, one blank line before each cue, and a
    // single newline at the end.
    std::string vtt;
};

TEST(Subtitles, ConvertsToWebVTT) {
    // Hex escapes in C++ take every hex digit that follows, so the BOM is a literal of its own;
    // joined to the "1" it would read as \xBF1. In the ASS row the text is the last field and
    // keeps its comma, and the cue at 0.50 s moves ahead of the one at 2.00 s. Each of the two bad
    // bytes in the last row becomes its own U+FFFD.
    const Case cases[] = {
        {"srt with CRLF, BOM, tags and a position override",
         "\xEF\xBB\xBF"
         "1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>Hello</i> & <font "
         "color=\"red\">w\xC3\xB6rld</font>"
         "\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\n{\\an8}Top\r\n\r\n\r\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\n<i>Hello</i> &amp; w\xC3\xB6rld\n\n"
         "00:00:03.000 --> 00:00:04.000\nTop\n"},
        {"srt without blank lines between cues",
         "1\n00:00:01,000 --> 00:00:02,000\nOne\n2\n00:00:02,000 --> 00:00:03,000\nTwo\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nOne\n\n00:00:02.000 --> 00:00:03.000\nTwo\n"},
        {"webvtt: header, notes and identifiers dropped, known tags kept, stray < escaped",
         "WEBVTT - title\n\nNOTE hello\n\nintro\n00:01.000 --> 00:02.000 align:start\n"
         "<v Bob>Hi &amp; bye</v>\n\n01:00:00.000 --> 01:00:01.000\n1 < 2 --> 3\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<v Bob>Hi &amp; bye</v>\n\n"
         "01:00:00.000 --> 01:00:01.000\n1 &lt; 2 --&gt; 3\n"},
        {"ass: overrides stripped, \\N breaks, sorted by start, <b> is text",
         "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name\nStyle: Default\n\n"
         "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
         "Text\nComment: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,,hidden\n"
         "Dialogue: 0,0:00:02.00,0:00:03.50,Default,,0,0,0,,{\\i1}Hello{\\i0}\\Nworld, <b>again\n"
         "Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,First\\hone\n",
         "WEBVTT\n\n00:00:00.500 --> 00:00:01.000\nFirst one\n\n"
         "00:00:02.000 --> 00:00:03.500\nHello\nworld, &lt;b&gt;again\n"},
        {"ssa with its own field order",
         "[Script Info]\n\n[Events]\nFormat: Marked, Start, End, Style, Name, MarginL, MarginR, "
         "MarginV, Effect, Text\nDialogue: Marked=0,0:00:01.00,0:00:02.00,*Default,NTP,0000,0000,"
         "0000,!Effect,SSA line\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nSSA line\n"},
        {"a tag that would end in -->",
         "00:00:01,000 --> 00:00:02,000\n<c.y:01.000 --> 00:02.000\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n&lt;c.y:01.000 --&gt; 00:02.000\n"},
        {"a brace closing inside a kept tag is not the end of a position override",
         "00:00:01,000 --> 00:00:02,000\n{\\an8o</i. &}Trgi> & x\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n{\\an8o</i. &}Trgi> &amp; x\n"},
        {"invalid UTF-8 replaced", "00:00:01,000 --> 00:00:02,000\nbad \xFF\xC3 end\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nbad \xEF\xBF\xBD\xEF\xBF\xBD end\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto vtt = toWebVTT(c.in);
        // Stops the test here on a refusal, since the lines below read the converted text.
        ASSERT_TRUE(vtt) << vtt.error().message;
        EXPECT_EQ(*vtt, c.vtt);
        // Converting the output again must change nothing. This catches double escaping, where
        // &amp; would turn into &amp;amp;, and any kept tag that reads differently the second
        // time.
        auto again = toWebVTT(*vtt);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *vtt);
    }
}

TEST(Subtitles, RefusesWhatIsNotSubtitles) {
    // The binary row passes its length, 16, because a string built from the bare literal would end
    // at the first NUL, after 8 bytes, and hold none. The row with minutes past 59 has the right
    // shape and fails on its range alone: 61 is no minute. The last row is one byte over the
    // limit.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"plain text", "Just some words\nand more words\n"},
        {"binary with NUL bytes", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
        {"timing lines without text", "00:00:01,000 --> 00:00:02,000\n\n"},
        {"minutes past 59", "00:61:01,000 --> 00:62:02,000\nx\n"},
        {"too large", std::string(kMaxSubtitleBytes + 1, 'a')},
    };
    for (const auto& [name, in] : cases) {
        SCOPED_TRACE(name);
        auto vtt = toWebVTT(in);
        // The error may be read only when there is no result, so this check has to come first.
        ASSERT_FALSE(vtt);
        // Every kind of refusal gives the same message, whatever the cause.
        EXPECT_EQ(vtt.error().message, kNotSubtitles);
    }
}

TEST(Subtitles, LanguageTags) {
    // An empty result means the tag was refused. Accepted tags get their usual case by part:
    // zh-hant-tw becomes zh-Hant-TW, with the language in lower case, the four-letter script
    // capitalised and the region in upper case. A three-letter code is kept, so "eng" is not
    // shortened to "en". One bad part refuses the whole tag, as the empty part after the hyphen in
    // "en-" does.
    const std::pair<const char*, const char*> cases[] = {
        {"en", "en"},
        {"PT-br", "pt-BR"},
        {"zh-hant-tw", "zh-Hant-TW"},
        {"es-419", "es-419"},
        {"eng", "eng"},
        {"", ""},
        {"e", ""},
        {"english", ""},
        {"en-", ""},
        {"en_US", ""},
        {"../x", ""},
        {"en-toolongsubtag", ""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(normalLanguageTag(in), want) << in;
    }
}

}  // namespace
