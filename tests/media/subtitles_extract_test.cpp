// Subtitle streams of a real MKV made here with ffmpeg: an SRT and an ASS track come out as two
// WebVTT files with their languages and titles. (ffmpeg cannot make a picture track from text
// here, so the listing of PGS and DVB tracks as not convertible has no test with a real file.)
#include "media/subtitles_extract.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SubtitlesExtract, TextTracksBecomeWebVTTWithTheirLanguages) {
    TempDir dir;
    std::ofstream(dir.file("a.srt"))
        << "1\n00:00:00,500 --> 00:00:01,500\nOl\xC3\xA1 <i>mundo</i>\n";
    std::ofstream(dir.file("b.ass"))
        << "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
           "Style: Default,Arial,20\n\n[Events]\nFormat: Layer, Start, End, Style, Name, "
           "MarginL, MarginR, MarginV, Effect, Text\n"
           "Dialogue: 0,0:00:00.20,0:00:01.80,Default,,0,0,0,,{\\b1}Hello{\\b0}\\Nthere\n";
    const std::string mkv = dir.file("movie.mkv");
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=10:duration=2 -i " +
        dir.file("a.srt") + " -i " + dir.file("b.ass") +
        " -map 0:v -map 1 -map 2 -c:v libx264 -preset ultrafast -c:s:0 srt -c:s:1 ass"
        " -metadata:s:s:0 language=por -metadata:s:s:0 title=Portugu\xC3\xAAs"
        " -metadata:s:s:1 language=eng " +
        mkv;
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    auto got = extractSubtitles(Context::background(), mkv, dir.file("subs"));
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->tracks.size(), 2u);
    EXPECT_EQ(got->tracks[0].lang, "pt");
    EXPECT_EQ(got->tracks[0].label, "Portugu\xC3\xAAs");
    EXPECT_EQ(got->tracks[0].path, dir.file("subs") + "/pt.vtt");
    EXPECT_EQ(slurp(got->tracks[0].path),
              "WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nOl\xC3\xA1 <i>mundo</i>\n");
    EXPECT_EQ(got->tracks[1].lang, "en");
    EXPECT_EQ(got->tracks[1].label, "en");
    EXPECT_EQ(slurp(got->tracks[1].path),
              "WEBVTT\n\n00:00:00.200 --> 00:00:01.800\n<b>Hello</b>\nthere\n");
    EXPECT_TRUE(got->notConvertible.empty());
}

TEST(SubtitlesExtract, LanguageTags) {
    const std::pair<const char*, const char*> cases[] = {
        {"eng", "en"},  {"por", "pt"}, {"ger", "de"},  {"pt-BR", "pt-BR"},
        {"und", "und"}, {"", "und"},   {"x y", "und"}, {"tlh", "tlh"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(streamLanguage(in), want) << in;
    }
}

}  // namespace
