// Subtitle files as members send them (SRT, ASS/SSA, WebVTT) turned into the one format browsers
// play: WebVTT in valid UTF-8, cue text limited to the few tags WebVTT knows, so that whatever a
// file holds reaches the page only as text of a text track.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

inline constexpr size_t kMaxSubtitleBytes = 2u << 20;
inline constexpr std::string_view kNotSubtitles = "This file is not a subtitle file we can read";

struct Cue {
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::string text;  // WebVTT cue text: lines joined with "\n", never an empty line

    bool operator==(const Cue&) const = default;
};

// The cues of an SRT, ASS/SSA or WebVTT file, ordered by start. Fails (Invalid, kNotSubtitles)
// on a file larger than kMaxSubtitleBytes, one with NUL bytes, and one without a single cue.
[[nodiscard]] Result<std::vector<Cue>> parseSubtitles(std::string_view file);

// The WebVTT file of those cues.
std::string writeWebVTT(const std::vector<Cue>& cues);

// parseSubtitles then writeWebVTT.
[[nodiscard]] Result<std::string> toWebVTT(std::string_view file);

// The text as valid UTF-8: a leading byte order mark dropped, invalid bytes as U+FFFD, line ends
// as "\n".
std::string cleanText(std::string_view in);

// A language tag such as "en", "pt-BR", "zh-Hant" or "es-419" in its usual letter case, or ""
// when it is not one (2-3 letter language, then script, region or variant subtags).
std::string normalLanguageTag(std::string_view tag);
