/*
 * Pulls the subtitle streams out of a media file and stores each one that can be converted as its
 * own WebVTT file named after its language. extractSubtitles lists the streams with ffprobe, then
 * runs ffmpeg once per text stream into a temporary file, passes that through toWebVTT and writes
 * the result. A stream that can't be converted is reported in notConvertible and the others go on,
 * while a failed listing, directory or final write ends the whole call.
 */
#include "media/subtitles_extract.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/atomic_file.h"
#include "common/log.h"
#include "media/encoder.h"
#include "media/subtitles.h"

namespace fs = std::filesystem;

namespace {

// Names as ffprobe prints them. Picture-based subtitles hold images rather than text, so they are
// not in the set and ffmpeg is never run for them.
bool textCodec(const std::string& codec) {
    static const std::set<std::string> kText = {"subrip",   "srt",    "ass", "ssa",
                                                "mov_text", "webvtt", "text"};
    return kText.count(codec) > 0;
}

struct Stream {
    std::string codec;
    std::string lang;
    std::string title;
};

Result<std::vector<Stream>> probeStreams(const Context& ctx, const std::string& probe,
                                         const std::string& input) {
    std::string out;
    auto ran =
        runMediaTool(ctx, probe,
                     {"-v", "error", "-select_streams", "s", "-show_entries",
                      "stream=index,codec_name:stream_tags=language,title", "-of", "json", input},
                     &out);
    if (!ran) {
        return tl::unexpected(ran.error());
    }
    // Parsing without exceptions turns bad output into a discarded value, which the next check
    // reports as an error. A valid object without "streams" counts as a file with no subtitles.
    auto doc = nlohmann::json::parse(out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return fail(ErrorCode::Invalid, "ffprobe gave no stream list");
    }
    std::vector<Stream> streams;
    for (const auto& s : doc.value("streams", nlohmann::json::array())) {
        if (!s.is_object()) {
            continue;
        }
        Stream st;
        st.codec = s.value("codec_name", "");
        if (auto tags = s.find("tags"); tags != s.end() && tags->is_object()) {
            st.lang = tags->value("language", "");
            st.title = tags->value("title", "");
        }
        streams.push_back(std::move(st));
    }
    return streams;
}

// A file that can't be opened gives "", which toWebVTT then refuses because it holds no cue.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Normalising first lets "ENG" match the table and become "en". A valid tag outside the table is
// returned as normalised, and an empty or malformed one becomes "und".
std::string streamLanguage(const std::string& tag) {
    static const std::map<std::string, std::string> kTwoLetter = {
        {"ara", "ar"}, {"ces", "cs"}, {"chi", "zh"}, {"cze", "cs"}, {"dan", "da"}, {"deu", "de"},
        {"dut", "nl"}, {"ell", "el"}, {"eng", "en"}, {"fin", "fi"}, {"fra", "fr"}, {"fre", "fr"},
        {"ger", "de"}, {"gre", "el"}, {"heb", "he"}, {"hin", "hi"}, {"hun", "hu"}, {"ind", "id"},
        {"ita", "it"}, {"jpn", "ja"}, {"kor", "ko"}, {"nld", "nl"}, {"nor", "no"}, {"pol", "pl"},
        {"por", "pt"}, {"ron", "ro"}, {"rum", "ro"}, {"rus", "ru"}, {"spa", "es"}, {"swe", "sv"},
        {"tha", "th"}, {"tur", "tr"}, {"ukr", "uk"}, {"vie", "vi"}, {"zho", "zh"},
    };
    std::string lang = normalLanguageTag(tag);
    if (auto it = kTwoLetter.find(lang); it != kTwoLetter.end()) {
        return it->second;
    }
    return lang.empty() ? "und" : lang;
}

Result<ExtractedSubtitles> extractSubtitles(const Context& ctx, const std::string& input,
                                            const std::string& outDir) {
    const std::string ffmpeg = lookPath("ffmpeg");
    const std::string probe = lookPath("ffprobe");
    if (ffmpeg.empty() || probe.empty()) {
        return fail(ErrorCode::Unavailable, "no ffmpeg and ffprobe on PATH");
    }
    auto streams = probeStreams(ctx, probe, input);
    if (!streams) {
        return tl::unexpected(streams.error());
    }
    ExtractedSubtitles out;
    if (streams->empty()) {
        return out;
    }
    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec) {
        return fail(ErrorCode::Internal, "creating " + outDir + ": " + ec.message());
    }
    // Filled only after a track is written, so a failed English track leaves "en" free for the
    // next one.
    std::set<std::string> taken;
    for (size_t n = 0; n < streams->size(); ++n) {
        const Stream& s = (*streams)[n];
        const int index = static_cast<int>(n);
        std::string lang = streamLanguage(s.lang);
        if (!textCodec(s.codec)) {
            out.notConvertible.push_back({index, s.codec, lang});
            continue;
        }
        // A second track in the same language keeps its own name ("en-x-s2").
        if (taken.count(lang) > 0) {
            lang += "-x-s" + std::to_string(index);
        }
        const std::string raw = (fs::path(outDir) / (lang + ".raw.vtt")).string();
        auto ran =
            runMediaTool(ctx, ffmpeg,
                         {"-v", "error", "-y", "-i", input, "-map", "0:s:" + std::to_string(index),
                          "-c:s", "webvtt", "-f", "webvtt", raw});
        std::string text = ran ? slurp(raw) : "";
        // Removed before the outcome is looked at, so the temporary file goes on success and
        // failure alike.
        fs::remove(raw, ec);
        auto vtt = toWebVTT(text);
        if (!ran || !vtt) {
            // The second value gives the reason: the codec when ffmpeg itself failed, "no cues"
            // when it ran but toWebVTT refused its output.
            out.notConvertible.push_back({index, ran ? "no cues" : s.codec, lang});
            continue;
        }
        const std::string path = (fs::path(outDir) / (lang + ".vtt")).string();
        if (auto written = writeFileAtomic(path, *vtt); !written) {
            // Tracks written before this one stay on disk, though the caller gets only the error.
            return tl::unexpected(written.error());
        }
        taken.insert(lang);
        out.tracks.push_back({lang, s.title.empty() ? lang : s.title, path});
    }
    return out;
}
