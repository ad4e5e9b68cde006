/*
 * Works out what kind of content some bytes or a file name hold, in three ways that do not call
 * one another. sniffContentType cuts the input to its head, then tries the entries of kSignatures
 * in turn, giving each to the matcher its Kind selects and returning the type of the first hit.
 * looksLikeText walks UTF-8 sequences and weighs stray control bytes instead of looking for a
 * format. mimeTypeByExtension reads no content and consults a fixed table. The only shared data
 * are constant tables, so no call affects a later one.
 */
#include "http/sniff.h"

#include <array>
#include <cstdint>
#include <unordered_map>

#include "common/strings.h"

namespace {

using namespace std::string_view_literals;

// Vertical tab is not in this set, so looksLikeText, which tolerates it, has to name it
// separately.
bool isWS(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}
// A byte that ends an HTML tag name.
bool isTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// Picks the matcher in the switch of sniffContentType. A new kind needs its own case there, or hit
// stays false and its signatures never match.
enum class Kind { Html, Exact, Masked, Mp4, Text };

struct Signature {
    Kind kind;
    // Binary patterns need the sv suffix: a view built from a plain char pointer would end at the
    // first \x00. A literal is split where a letter that is also a hex digit follows an escape, as
    // in "\x00" "AIFF", because the escape would otherwise take in the A.
    std::string_view pattern;
    // matchMasked indexes this by pattern position, so it must be at least as long as the pattern.
    // A 0x00 mask byte accepts any input byte, but the pattern byte there must be 0x00 as well, or
    // the comparison can never succeed.
    std::string_view mask;  // masked signatures only
    // Consulted for masked signatures alone; Html and Text entries are matched after the leading
    // white space whatever this says, and Exact and Mp4 entries from the very first byte.
    bool skipWS = false;
    std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Order matters: the first matching signature wins, text being the last resort.
constexpr std::array kSignatures = {
    Signature{Kind::Html, "<!DOCTYPE HTML"sv, {}, true, kHtml},
    Signature{Kind::Html, "<HTML"sv, {}, true, kHtml},
    Signature{Kind::Html, "<HEAD"sv, {}, true, kHtml},
    Signature{Kind::Html, "<SCRIPT"sv, {}, true, kHtml},
    Signature{Kind::Html, "<IFRAME"sv, {}, true, kHtml},
    Signature{Kind::Html, "<H1"sv, {}, true, kHtml},
    Signature{Kind::Html, "<DIV"sv, {}, true, kHtml},
    Signature{Kind::Html, "<FONT"sv, {}, true, kHtml},
    Signature{Kind::Html, "<TABLE"sv, {}, true, kHtml},
    Signature{Kind::Html, "<A"sv, {}, true, kHtml},
    Signature{Kind::Html, "<STYLE"sv, {}, true, kHtml},
    Signature{Kind::Html, "<TITLE"sv, {}, true, kHtml},
    Signature{Kind::Html, "<B"sv, {}, true, kHtml},
    Signature{Kind::Html, "<BODY"sv, {}, true, kHtml},
    Signature{Kind::Html, "<BR"sv, {}, true, kHtml},
    Signature{Kind::Html, "<P"sv, {}, true, kHtml},
    Signature{Kind::Html, "<!--"sv, {}, true, kHtml},
    Signature{Kind::Masked, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    Signature{Kind::Exact, "%PDF-"sv, {}, false, "application/pdf"},
    Signature{Kind::Exact, "%!PS-Adobe-"sv, {}, false, "application/postscript"},
    // Byte order marks.
    Signature{Kind::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
              "text/plain; charset=utf-16be"},
    Signature{Kind::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
              "text/plain; charset=utf-16le"},
    Signature{Kind::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false,
              "text/plain; charset=utf-8"},
    // Images.
    Signature{Kind::Exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    Signature{Kind::Exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    Signature{Kind::Exact, "BM"sv, {}, false, "image/bmp"},
    Signature{Kind::Exact, "GIF87a"sv, {}, false, "image/gif"},
    Signature{Kind::Exact, "GIF89a"sv, {}, false, "image/gif"},
    Signature{Kind::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    Signature{Kind::Exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
    Signature{Kind::Exact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
    // Audio and video, in the order the sniffing rules prescribe.
    Signature{Kind::Masked, ".snd"sv, "\xFF\xFF\xFF\xFF"sv, false, "audio/basic"},
    Signature{Kind::Masked,
              "FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    Signature{Kind::Masked, "ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    Signature{Kind::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    Signature{Kind::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
              "audio/midi"},
    Signature{Kind::Masked,
              "RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    Signature{Kind::Masked, "RIFF\x00\x00\x00\x00WAVE"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    Signature{Kind::Mp4, {}, {}, false, "video/mp4"},
    Signature{Kind::Exact, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"},
    // Fonts: an embedded OpenType font has "LP" after 34 bytes of anything.
    Signature{Kind::Masked,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
              false, "application/vnd.ms-fontobject"},
    Signature{Kind::Exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    Signature{Kind::Exact, "OTTO"sv, {}, false, "font/otf"},
    Signature{Kind::Exact, "ttcf"sv, {}, false, "font/collection"},
    Signature{Kind::Exact, "wOFF"sv, {}, false, "font/woff"},
    Signature{Kind::Exact, "wOF2"sv, {}, false, "font/woff2"},
    // Archives. RAR uses the signatures its makers publish (v1.5-4 and v5).
    Signature{Kind::Exact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    Signature{Kind::Exact, "PK\x03\x04"sv, {}, false, "application/zip"},
    Signature{Kind::Exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    Signature{Kind::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    Signature{Kind::Exact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    Signature{Kind::Text, {}, {}, false, "text/plain; charset=utf-8"},
};

// Letters of the signature match in either case, other characters exactly. The byte after the
// signature must end the tag name, which is why one more byte than the signature is required:
// "<body>" fails "<B" because "o" follows, and goes on to match "<BODY", while a bare "<b" at the
// end of the data matches nothing.
bool matchHtml(std::string_view data, std::string_view sig) {
    if (data.size() < sig.size() + 1) {
        return false;
    }
    for (size_t i = 0; i < sig.size(); ++i) {
        char s = sig[i];
        char d = data[i];
        if (s >= 'A' && s <= 'Z') {
            d = static_cast<char>(d & 0xDF);  // fold to upper case
        }
        if (s != d) {
            return false;
        }
    }
    return isTagTerminator(static_cast<unsigned char>(data[sig.size()]));
}

bool matchMasked(std::string_view data, const Signature& s) {
    // Masked-out positions still count towards the length. The UTF-16 marks have four-byte
    // patterns of which two are compared, so an input of just FE FF does not match and falls
    // through to the later entries.
    if (data.size() < s.pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < s.pattern.size(); ++i) {
        if ((data[i] & s.mask[i]) != s.pattern[i]) {
            return false;
        }
    }
    return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool matchMp4(std::string_view data) {
    if (data.size() < 12) {
        return false;
    }
    // Goes through unsigned char first: a byte of 0x80 or more in a signed char would widen with
    // its upper bits set and spoil the size assembled below.
    auto byte = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(data[i]));
    };
    // The first four bytes are the box length, most significant first. The whole box has to lie
    // within the data given, which keeps every read in the loop in bounds; a length of 0 passes
    // the test but leaves the loop nothing to visit.
    uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") {
        return false;
    }
    // Brands are four bytes each, starting at offset 8. In a 24-byte box holding "isom", a
    // version, "isom" and "mp41", offsets 8, 16 and 20 are compared, and the last one matches on
    // its first three bytes.
    for (uint32_t st = 8; st < boxSize; st += 4) {
        if (st == 12) {
            continue;  // the minor version, not a brand
        }
        if (data.substr(st, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

// Refuses control bytes other than tab, line feed, form feed, carriage return and escape (0x1B).
// Bytes from 0x80 up pass without any UTF-8 check, and empty data passes too.
bool isText(std::string_view data) {
    for (unsigned char b : data) {
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string sniffContentType(std::string_view data) {
    // The cut comes before white space is skipped, so a head made of nothing but white space
    // leaves trimmed empty, and the Text entry accepts it.
    data = data.substr(0, kSniffLen);
    size_t firstNonWS = 0;
    while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) {
        ++firstNonWS;
    }
    // Only markup and text may start after white space. " %PDF-" with a leading space therefore
    // misses the PDF signature, which is compared with data, and ends up as plain text.
    std::string_view trimmed = data.substr(firstNonWS);
    for (const Signature& s : kSignatures) {
        bool hit = false;
        switch (s.kind) {
            case Kind::Html:
                hit = matchHtml(trimmed, s.pattern);
                break;
            case Kind::Exact:
                hit = startsWith(data, s.pattern);
                break;
            case Kind::Masked:
                hit = matchMasked(s.skipWS ? trimmed : data, s);
                break;
            case Kind::Mp4:
                hit = matchMp4(data);
                break;
            case Kind::Text:
                hit = isText(trimmed);
                break;
        }
        if (hit) {
            return std::string(s.type);
        }
    }
    // Reached when even the Text entry refused the data, that is, when it holds a control byte
    // isText does not allow.
    return "application/octet-stream";
}

// Advances one whole UTF-8 sequence at a time. A NUL or a malformed sequence decides at once,
// while other control bytes are merely counted and weighed against the length at the end.
bool looksLikeText(std::string_view data) {
    size_t controls = 0;
    for (size_t i = 0; i < data.size();) {
        auto b = static_cast<unsigned char>(data[i]);
        if (b < 0x80) {
            if (b == 0) {
                return false;
            }
            // Escape and DEL count as controls here, although isText lets both through.
            if ((b < 0x20 && !isWS(b) && b != '\v') || b == 0x7F) {
                ++controls;
            }
            ++i;
            continue;
        }
        // The length of the sequence and the range of its second byte (no overlong forms,
        // no surrogates, nothing past U+10FFFF).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // E0 A0 80 is U+0800, the first code point that needs three bytes, so a lower second
            // byte would be overlong. ED 9F BF is U+D7FF, the last one before the surrogates.
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF
            // is U+10FFFF, the last one there is.
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            // No sequence can start with a continuation byte (80 to BF), with C0 or C1, which
            // could only give overlong forms, or with F5 and above.
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            // The bytes of the sequence that are present have already passed the range check: data
            // ending in E2 82 is accepted here, while E2 28 is refused below.
            if (i + k == data.size()) {
                return controls * 64 <= data.size();  // cut off by the end of the head
            }
            auto c = static_cast<unsigned char>(data[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
                return false;
            }
        }
        i += len;
    }
    // Multiplying avoids the rounding of a division: one control byte passes in 64 bytes but not
    // in 63, and empty data gives 0 <= 0.
    return controls * 64 <= data.size();
}

std::string mimeTypeByExtension(std::string_view ext) {
    // Built once, on the first call. Keys must be written in lower case with their dot, because
    // the lookup lowers the argument and changes nothing else: ".JPG" is found, "jpg" is not.
    static const std::unordered_map<std::string, std::string> kTypes = {
        {".aac", "audio/aac"},
        {".avi", "video/x-msvideo"},
        {".avif", "image/avif"},
        {".bin", "application/octet-stream"},
        {".bmp", "image/bmp"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".flac", "audio/flac"},
        {".gif", "image/gif"},
        {".gz", "application/gzip"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".m3u", "audio/x-mpegurl"},
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".m4a", "audio/mp4"},
        {".m4s", "video/iso.segment"},
        {".m4v", "video/x-m4v"},
        {".map", "application/json"},
        {".md", "text/markdown; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mkv", "video/x-matroska"},
        {".mov", "video/quicktime"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".mpd", "application/dash+xml"},
        {".oga", "audio/ogg"},
        {".ogg", "audio/ogg"},
        {".ogv", "video/ogg"},
        {".opus", "audio/ogg"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".srt", "application/x-subrip"},
        {".svg", "image/svg+xml"},
        {".tar", "application/x-tar"},
        {".ts", "video/mp2t"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".vtt", "text/vtt; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".wav", "audio/wav"},
        {".weba", "audio/webm"},
        {".webm", "video/webm"},
        {".webmanifest", "application/manifest+json"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    auto it = kTypes.find(toLower(ext));
    return it == kTypes.end() ? std::string() : it->second;
}
