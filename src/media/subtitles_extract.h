// Text subtitle streams of a video file (SRT, ASS/SSA, mov_text, WebVTT) written out as WebVTT
// files with their language and title, by ffprobe and one ffmpeg run per stream. Picture
// subtitles (PGS, DVB, DVD) cannot become text: they are listed, not converted.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "http/context.h"

struct ExtractedSubtitles {
    struct Track {
        std::string lang;   // a language tag ("en", "pt"), "und" when the file names none
        std::string label;  // the stream's title, else the language
        std::string path;   // the WebVTT file in the output folder: <lang>.vtt
    };
    struct Skipped {
        int stream = 0;     // N of 0:s:N
        std::string codec;  // "hdmv_pgs_subtitle", "dvb_subtitle", ...; or why it was skipped
        std::string lang;
    };
    std::vector<Track> tracks;
    std::vector<Skipped> notConvertible;
};

// Extracts every text subtitle stream of `input` into `outDir` (made when missing) with the
// ffmpeg and ffprobe found on PATH. Each file is checked and rewritten by the subtitle converter,
// so what is kept is what a hand-added file would be. A stream that fails or holds no cue is
// listed as not convertible. Fails only when the tools are missing or the file cannot be probed.
[[nodiscard]] Result<ExtractedSubtitles> extractSubtitles(const Context& ctx,
                                                          const std::string& input,
                                                          const std::string& outDir);

// A stream's language tag (ISO 639-2 as containers write it, or already BCP 47) in the form
// hand-added tracks use: "eng" -> "en", "por" -> "pt", "pt-BR" stays; "und" when unusable.
std::string streamLanguage(const std::string& tag);
