/*
 * Turns SRT, WebVTT or ASS/SSA text into a list of cues and writes such a list as WebVTT.
 * parseSubtitles drives the reading: cleanText repairs the bytes and line ends, the text is cut
 * into lines, the first non-blank line picks parseASS or parseTimed, and the cues are sorted by
 * start. Both parsers escape and join cue text through the same helpers and store cues through
 * keep, so writeWebVTT copies the text as it is. No state is kept between calls, and
 * normalLanguageTag stands apart from this path.
 */
#include "media/subtitles.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/strings.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The pieces are views into `text`, which must outlive them. A final "\n" gives a last empty line:
// "a\nb\n" becomes "a", "b" and "".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Digits at s[at..]: at most `most`, at least one; advances `at`.
std::optional<int64_t> digits(std::string_view s, size_t& at, size_t most) {
    size_t from = at;
    int64_t v = 0;
    // The cap keeps v far from overflow for the 6 and 3 digits callers ask for. Digits past it
    // stay unread, and the caller decides what they mean.
    while (at < s.size() && isDigit(s[at]) && at - from < most) {
        v = v * 10 + (s[at] - '0');
        ++at;
    }
    if (at == from) {
        return std::nullopt;
    }
    return v;
}

// "[H:]MM:SS[.,]fff" (SRT, WebVTT) or "H:MM:SS.cc" (ASS): milliseconds, or nothing.
std::optional<int64_t> parseTime(std::string_view s) {
    s = trimSpace(s);
    std::vector<int64_t> parts;
    size_t at = 0;
    for (;;) {
        auto v = digits(s, at, 6);
        if (!v) {
            return std::nullopt;
        }
        parts.push_back(*v);
        if (at < s.size() && s[at] == ':' && parts.size() < 3) {
            ++at;
            continue;
        }
        break;
    }
    if (parts.size() < 2) {
        return std::nullopt;
    }
    int64_t ms = 0;
    if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        ++at;
        size_t from = at;
        auto f = digits(s, at, 3);
        if (!f) {
            return std::nullopt;
        }
        ms = *f;
        // Scales a short fraction by the number of digits read: ",5" goes from 5 to 50 to 500, and
        // ".50" in an ASS file becomes 500.
        for (size_t n = at - from; n < 3; ++n) {
            ms *= 10;
        }
        while (at < s.size() && isDigit(s[at])) {
            ++at;  // finer than milliseconds
        }
    }
    if (at != s.size()) {
        return std::nullopt;
    }
    int64_t h = parts.size() == 3 ? parts[0] : 0;
    // Minutes and seconds are taken from the end, so "02:03" and "00:02:03" read alike.
    // "01:02:03,5" gives ((1 * 60 + 2) * 60 + 3) * 1000 + 500 = 3723500, while "75:00" is refused
    // even without hours.
    int64_t m = parts[parts.size() - 2];
    int64_t sec = parts.back();
    if (m > 59 || sec > 59) {
        return std::nullopt;
    }
    return ((h * 60 + m) * 60 + sec) * 1000 + ms;
}

// "start --> end [settings]" of SRT and WebVTT.
std::optional<std::pair<int64_t, int64_t>> parseTiming(std::string_view line) {
    size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = trimSpace(line.substr(arrow + 3));
    size_t space = rest.find_first_of(" \t");
    auto start = parseTime(line.substr(0, arrow));
    auto end = parseTime(rest.substr(0, space));
    if (!start || !end) {
        return std::nullopt;
    }
    return std::pair{*start, *end};
}

// In cue text a bare "<" opens a tag and "&" a character reference. Escaping ">" also keeps a
// "-->" in the text from being read as a timing line.
void appendEscaped(std::string& out, char c) {
    if (c == '&') {
        out += "&amp;";
    } else if (c == '<') {
        out += "&lt;";
    } else if (c == '>') {
        out += "&gt;";
    } else {
        out += c;
    }
}

// Some SRT files start lines with ASS position overrides such as {\an8}: they are dropped there,
// and only there, so that what is left can never form one again. An override holds no "<" or
// ">": a brace that closes inside a tag kept before it is not the end of one.
std::string withoutLeadingOverrides(std::string_view line) {
    // Goes round once per override, so "{\an8}{\i1}Hello" ends as "Hello". Each round removes at
    // least three characters, so the loop ends.
    for (;;) {
        line = trimSpace(line);
        size_t close = line.find('}');
        if (!startsWith(line, "{\\") || close == std::string_view::npos ||
            line.substr(0, close).find_first_of("<>") != std::string_view::npos) {
            return std::string(line);
        }
        line.remove_prefix(close + 1);
    }
}

// One line of SRT or WebVTT cue text as WebVTT cue text: the tags WebVTT knows are kept, other
// tags (<font ...>) dropped, stray "<", ">" and "&" escaped.
std::string cueLine(std::string_view in) {
    static constexpr std::string_view kKept[] = {"i", "b", "u", "v", "c", "lang", "ruby", "rt"};
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '<') {
            size_t close = in.find('>', i);
            size_t nameAt = i + 1 < in.size() && in[i + 1] == '/' ? i + 2 : i + 1;
            // A tag never holds "<", nor ends in "--": "-->" in cue text would end the cue.
            if (close != std::string_view::npos && nameAt < close && isAlpha(in[nameAt]) &&
                in.substr(i + 1, close - i - 1).find('<') == std::string_view::npos &&
                !endsWith(in.substr(i, close - i), "--")) {
                size_t nameEnd = nameAt;
                while (nameEnd < close && isAlpha(in[nameEnd])) {
                    ++nameEnd;
                }
                std::string name = toLower(in.substr(nameAt, nameEnd - nameAt));
                bool known = std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept);
                char after = in[nameEnd];
                // The name has to end at ">", a class dot or a blank: "<c.yellow>" is kept, but
                // "<i2>" is dropped although its letters spell a known tag.
                if (known && (nameEnd == close || after == '.' || after == ' ' || after == '\t')) {
                    out.append(in.substr(i, close - i + 1));
                }
                i = close;
                continue;
            }
        }
        if (c == '&') {
            size_t j = i + 1;
            while (j < in.size() && j - i <= 32 &&
                   (isAlpha(in[j]) || isDigit(in[j]) || in[j] == '#')) {
                ++j;
            }
            // A character reference already in the source is copied whole, or it would be escaped
            // twice. It needs 1 to 32 letters, digits or "#" and then ";", so "Q&A" fails the test
            // and its "&" is escaped.
            if (j > i + 1 && j < in.size() && in[j] == ';') {
                out.append(in.substr(i, j - i + 1));
                i = j;
                continue;
            }
        }
        appendEscaped(out, c);
    }
    // Overrides go last because dropping a tag can bring one together: "{<font>\an8}Hi" has become
    // "{\an8}Hi" by now, and is returned as "Hi".
    return withoutLeadingOverrides(out);
}

// Skipping blank lines keeps the rule stated on Cue::text. An empty line inside a cue would end it
// early in the written file.
void addLine(std::string& text, std::string_view line) {
    line = trimSpace(line);
    if (line.empty()) {
        return;
    }
    if (!text.empty()) {
        text += '\n';
    }
    text.append(line);
}

bool onlyDigits(std::string_view s) {
    s = trimSpace(s);
    return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// Both parsers store their cues through here. A cue without text, or one that ends before it
// starts, is dropped silently; equal times are accepted.
void keep(std::vector<Cue>& cues, Cue cue) {
    if (!cue.text.empty() && cue.endMs >= cue.startMs) {
        cues.push_back(std::move(cue));
    }
}

// SRT and WebVTT: a timing line starts a cue, a blank line ends it; lines outside cues (the
// header, counters, identifiers, NOTE and STYLE blocks) are passed over.
std::vector<Cue> parseTimed(const std::vector<std::string_view>& ls) {
    std::vector<Cue> cues;
    std::optional<Cue> cur;
    for (size_t i = 0; i < ls.size(); ++i) {
        std::string_view line = ls[i];
        if (auto timing = parseTiming(line)) {
            if (cur) {
                keep(cues, std::move(*cur));
            }
            cur = Cue{timing->first, timing->second, ""};
            continue;
        }
        if (!cur) {
            continue;
        }
        if (trimSpace(line).empty()) {
            keep(cues, std::move(*cur));
            // Moving out of an optional leaves it engaged, so without the reset the lines after
            // the blank one would still be added to a cue that is already stored.
            cur.reset();
            continue;
        }
        // A counter right before the next timing line, in a file that leaves out blank lines.
        if (onlyDigits(line) && i + 1 < ls.size() && parseTiming(ls[i + 1])) {
            continue;
        }
        addLine(cur->text, cueLine(line));
    }
    if (cur) {
        keep(cues, std::move(*cur));
    }
    return cues;
}

// The Text field of an ASS/SSA dialogue line: override blocks dropped, \N and \n as line breaks,
// \h as a space, everything else plain text.
std::string assText(std::string_view in) {
    std::string text;
    std::string line;
    auto flush = [&] {
        addLine(text, line);
        line.clear();
    };
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '{') {
            size_t close = in.find('}', i);
            // The block is skipped before backslashes are looked at, so a "\N" inside braces makes
            // no line break. A "{" that is never closed stays as text.
            if (close != std::string_view::npos) {
                i = close;
                continue;
            }
        }
        if (c == '\\' && i + 1 < in.size()) {
            char n = in[i + 1];
            if (n == 'N' || n == 'n') {
                flush();
                ++i;
                continue;
            }
            if (n == 'h') {
                line += ' ';
                ++i;
                continue;
            }
        }
        appendEscaped(line, c);
    }
    flush();
    return text;
}

std::vector<Cue> parseASS(const std::vector<std::string_view>& ls) {
    std::vector<std::string> format = {"layer",   "start",   "end",     "style",  "name",
                                       "marginl", "marginr", "marginv", "effect", "text"};
    std::vector<Cue> cues;
    bool events = false;
    for (std::string_view raw : ls) {
        std::string_view line = trimSpace(raw);
        if (startsWith(line, "[")) {
            // Every section header switches reading on or off, so the Format line of a styles
            // section can't replace the field order used for events.
            events = equalsFold(line, "[Events]");
            continue;
        }
        if (!events) {
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string key = toLower(trimSpace(line.substr(0, colon)));
        std::string_view value = line.substr(colon + 1);
        if (key == "format") {
            format.clear();
            for (const std::string& f : split(value, ',')) {
                format.push_back(toLower(trimSpace(f)));
            }
            continue;
        }
        if (key != "dialogue" || format.empty()) {
            continue;
        }
        // Every field but the last ends at a comma; the last (Text) takes the rest.
        std::vector<std::string_view> fields;
        // With the ten default fields, nine are cut off at commas and the tenth takes what is
        // left, so a text of "Hello, world" keeps its comma.
        while (fields.size() + 1 < format.size()) {
            size_t comma = value.find(',');
            if (comma == std::string_view::npos) {
                break;
            }
            fields.push_back(value.substr(0, comma));
            value = value.substr(comma + 1);
        }
        fields.push_back(value);
        if (fields.size() != format.size()) {
            continue;
        }
        std::optional<int64_t> start;
        std::optional<int64_t> end;
        std::string text;
        for (size_t f = 0; f < format.size(); ++f) {
            if (format[f] == "start") {
                start = parseTime(fields[f]);
            } else if (format[f] == "end") {
                end = parseTime(fields[f]);
            } else if (format[f] == "text") {
                text = assText(fields[f]);
            }
        }
        if (start && end) {
            keep(cues, Cue{*start, *end, std::move(text)});
        }
    }
    return cues;
}

bool looksLikeASS(const std::vector<std::string_view>& ls) {
    for (std::string_view l : ls) {
        std::string_view t = trimSpace(l);
        if (equalsFold(t, "[Script Info]") || equalsFold(t, "[Events]")) {
            return true;
        }
        if (!t.empty()) {
            return false;  // the first line of an ASS file is a section name
        }
    }
    return false;
}

// Expects zero or more, which parseTime guarantees. Hours have at least two digits and widen when
// needed: 3723500 gives "01:02:03.500" and 360000000 gives "100:00:00.000".
void appendTime(std::string& out, int64_t ms) {
    int64_t h = ms / 3600000;
    std::string hours = std::to_string(h);
    if (hours.size() < 2) {
        hours.insert(0, 2 - hours.size(), '0');
    }
    char rest[16];
    std::snprintf(rest, sizeof rest, ":%02d:%02d.%03d", static_cast<int>(ms / 60000 % 60),
                  static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
    out += hours;
    out += rest;
}

}  // namespace

std::string cleanText(std::string_view in) {
    if (startsWith(in, "\xEF\xBB\xBF")) {
        in.remove_prefix(3);
    }
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            if (c == '\r') {
                out += '\n';
                // The pair is consumed together to make one line end. Two would put a blank line
                // after every line, and parseTimed would close each cue before its text.
                i += (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
                continue;
            }
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        // The lead byte gives the length and the top bits. 0xC0 and 0xC1 could only start overlong
        // forms and bytes above 0xF4 would pass U+10FFFF, so they leave len at 0, as a stray
        // continuation byte does.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                ok = false;
            } else {
                // Each further byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
                // 0xE9. The value serves only the range check; the original bytes are what is
                // copied.
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
            ok = false;
        }
        // Only one byte is given up before decoding resumes, so good text after a broken sequence
        // survives: E2 82 41 becomes two U+FFFD and "A".
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(in.substr(i, len));
        i += len;
    }
    return out;
}

Result<std::vector<Cue>> parseSubtitles(std::string_view file) {
    // The limit applies to the raw bytes, since cleaning can make the text up to three times as
    // long. UTF-16 files normally contain NUL bytes, so they are refused here too.
    if (file.size() > kMaxSubtitleBytes || file.find('\0') != std::string_view::npos) {
        return fail(ErrorCode::Invalid, std::string(kNotSubtitles));
    }
    // `ls` points into `text`, so `text` has to live until parsing is done. The cues own their
    // strings and can be returned.
    const std::string text = cleanText(file);
    const auto ls = lines(text);
    std::vector<Cue> cues = looksLikeASS(ls) ? parseASS(ls) : parseTimed(ls);
    if (cues.empty()) {
        return fail(ErrorCode::Invalid, std::string(kNotSubtitles));
    }
    // A stable sort leaves cues that start together in file order.
    std::stable_sort(cues.begin(), cues.end(),
                     [](const Cue& a, const Cue& b) { return a.startMs < b.startMs; });
    return cues;
}

// Keeps the given order and neither escapes nor checks, so each text must already be valid cue
// text. An empty list gives the header alone.
std::string writeWebVTT(const std::vector<Cue>& cues) {
    std::string out = "WEBVTT\n";
    for (const Cue& c : cues) {
        out += '\n';
        appendTime(out, c.startMs);
        out += " --> ";
        appendTime(out, c.endMs);
        out += '\n';
        out += c.text;
        out += '\n';
    }
    return out;
}

Result<std::string> toWebVTT(std::string_view file) {
    auto cues = parseSubtitles(file);
    if (!cues) {
        return tl::unexpected(cues.error());
    }
    return writeWebVTT(*cues);
}

// The result is empty or made of ASCII letters, digits and hyphens only; extractSubtitles relies
// on that when it builds file names.
std::string normalLanguageTag(std::string_view tag) {
    tag = trimSpace(tag);
    if (tag.empty() || tag.size() > 35) {
        return "";
    }
    std::string out;
    size_t index = 0;
    for (const std::string& part : split(tag, '-')) {
        const bool letters = std::all_of(part.begin(), part.end(), isAlpha);
        const bool alnum =
            std::all_of(part.begin(), part.end(), [](char c) { return isAlpha(c) || isDigit(c); });
        std::string sub = toLower(part);
        if (index == 0) {
            if (!letters || sub.size() < 2 || sub.size() > 3) {
                return "";
            }
        } else if (!alnum || sub.empty() || sub.size() > 8) {
            return "";
        } else if (sub.size() == 2 && letters) {
            // Two letters after the language are a region, "pt-br" to "pt-BR", and four are a
            // script, "zh-hant" to "zh-Hant". Other parts, such as the "x" and "s2" of "en-x-s2",
            // stay in lower case.
            for (char& c : sub) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        } else if (sub.size() == 4 && letters) {
            sub[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sub[0])));
        }
        if (index > 0) {
            out += '-';
        }
        out += sub;
        ++index;
    }
    return out;
}
