/*
 * Checks, table by table, how a content type is guessed from leading bytes or from a file
 * extension, and whether bytes pass for text. The byte tables hold std::string values, so that NUL
 * bytes can be part of the input. Rows near a rule's edge come in pairs that differ by a byte or
 * two, which pins the edge from both sides.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(SniffContentType, RecognisesSignatures) {
    // Rows with a NUL need the s suffix, or the data would end there. Some literals are split
    // because the A of AVI, the f of ftyp and the a of asm would be taken as further hex digits.
    // The first four bytes of an ftyp box are its size: 0x18 is 24, for four 4-byte fields and the
    // 8 bytes of mp42isom. Data without a known signature is plain text, or octet-stream if it
    // holds binary bytes.
    struct Case {
        std::string data;
        std::string want;
    } cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"Hello, world\n", "text/plain; charset=utf-8"},
        {"\x01\x02\x03"s, "application/octet-stream"},
        {" \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"<HtMl><body>", "text/html; charset=utf-8"},
        {"<p>hi</p>", "text/html; charset=utf-8"},
        {"<!-- c -->", "text/html; charset=utf-8"},
        {"<htmlx>", "text/plain; charset=utf-8"},  // not a tag name followed by a terminator
        {"<html", "text/plain; charset=utf-8"},    // no byte after the tag name yet
        {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
        {"GIF89a...", "image/gif"},
        {"\x89PNG\r\n\x1A\n...."s, "image/png"},
        {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"BM....", "image/bmp"},
        {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"RIFF\x10\x00\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"OggS\x00\x02"s, "application/ogg"},
        {"ID3\x04\x00"s, "audio/mpeg"},
        {"\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00mp42isom"s,
         "video/mp4"},
        {"\x00\x00\x00\x14"
         "ftypqt  \x00\x00\x00\x00qt  "s,
         "application/octet-stream"},
        {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        {"wOF2\x00\x01"s, "font/woff2"},
        {"\x00\x01\x00\x00\x00"s, "font/ttf"},
        {"PK\x03\x04\x14"s, "application/zip"},
        {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes unprintable bytes, so a failing row can be recognised in the
        // output.
        EXPECT_EQ(sniffContentType(c.data), c.want) << testing::PrintToString(c.data);
    }
}

TEST(SniffContentType, LooksOnlyAtTheFirst512Bytes) {
    // With kSniffLen letters in front, the control byte is the first one past the window and is
    // ignored. With one letter fewer it is the last byte inside and makes the data binary.
    std::string text(kSniffLen, 'a');
    EXPECT_EQ(sniffContentType(text + "\x01"), "text/plain; charset=utf-8");
    EXPECT_EQ(sniffContentType(std::string(kSniffLen - 1, 'a') + "\x01"),
              "application/octet-stream");
}

// Letter case does not matter, but the leading dot does: css without it is unknown. Unknown
// extensions give an empty string and not a default type.
TEST(MimeTypeByExtension, KnownAndUnknown) {
    struct Case {
        const char* ext;
        const char* want;
    } cases[] = {
        {".css", "text/css; charset=utf-8"},
        {".HTML", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".Webp", "image/webp"},
        {".avif", "image/avif"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".vtt", "text/vtt; charset=utf-8"},
        {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},
        {".woff2", "font/woff2"},
        {".m4s", "video/iso.segment"},
        {".mkv", "video/x-matroska"},
        {".mov", "video/quicktime"},
        {".nope", ""},
        {"", ""},
        {"css", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mimeTypeByExtension(c.ext), c.want) << c.ext;
    }
}

TEST(LooksLikeText, UTF8WithoutNULAndFewControls) {
    // Sets the share of control bytes: one in 65 is still text, two in 66 are not, and one in the
    // four bytes of a short escape sequence is far too many. Tab, CR, LF, form feed and vertical
    // tab do not count, or the playlist row with five of them in 18 bytes would fail. A single NUL
    // is enough to refuse.
    const std::string ascii64(64, 'a');
    struct Case {
        std::string data;
        bool text;
    } cases[] = {
        {"", true},
        {"#EXTM3U\r\n\tseg.ts\f\v", true},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xBA"s, true},
        {"Caf\xC3"s, true},              // a sequence cut by the end of the head
        {"\xF0\x9F\x93"s, true},         // the same, three bytes of four
        {"Caf\xE9 noir"s, false},        // Latin-1
        {"\xC3\xA9\xC3"s + "x", false},  // a sequence cut before its end
        {"\xC0\xAF"s, false},            // overlong
        {"\xED\xA0\x80"s, false},        // a surrogate
        {"\xF4\x90\x80\x80"s, false},    // past U+10FFFF
        {"\xBF"s, false},                // a lone continuation byte
        {"abc\0def"s, false},
        {ascii64 + "\x1B", true},  // one control byte in 65
        {ascii64 + "\x1B\x1B", false},
        {"\x1B[0m", false},
        {"\x00\x00\x00\x18styp"s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looksLikeText(c.data), c.text) << testing::PrintToString(c.data);
    }
}
