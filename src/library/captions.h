// The subtitle tracks of titles: kept in data/subtitles.json (title id -> tracks), each track a
// WebVTT file in the object store under subs/<id>/<lang>.vtt, and what the watch pages show of
// them.
#pragma once

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/request.h"
#include "web/binder.h"

struct App;

struct CaptionTrack {
    std::string Lang;   // a language tag as normalLanguageTag gives it
    std::string Label;  // what the captions menu shows
    std::string Src;    // the stored reference; a URL a browser can fetch on pages

    bool operator==(const CaptionTrack&) const = default;
};
BOOST_DESCRIBE_STRUCT(CaptionTrack, (), (Lang, Label, Src))

// A title's tracks on "My videos".
struct CaptionsOfTitle {
    std::string ID;
    std::string Title;
    std::vector<CaptionTrack> Tracks;
};
BOOST_DESCRIBE_STRUCT(CaptionsOfTitle, (), (ID, Title, Tracks))

// Where the tracks are recorded, beside the store under the working folder.
inline constexpr const char* kSubtitlesFile = "data/subtitles.json";

// The title's tracks in the order they were added; none when the file is missing. Fails when the
// file cannot be read or parsed.
[[nodiscard]] Result<std::vector<CaptionTrack>> captionTracks(const std::string& id);
// Records a track, replacing the title's track of the same language. Returns the replaced one.
[[nodiscard]] Result<std::optional<CaptionTrack>> saveCaptionTrack(const std::string& id,
                                                                   const CaptionTrack& track);
// Forgets the title's track of that language. Returns it; nothing when there was none.
[[nodiscard]] Result<std::optional<CaptionTrack>> removeCaptionTrack(const std::string& id,
                                                                     const std::string& lang);

// The title's tracks for a watch page, their sources turned into URLs with the current store;
// a file that cannot be read shows no tracks.
std::vector<CaptionTrack> pageCaptions(App& app, const Request& r, const std::string& id);

// The store key of a title's track.
std::string captionKey(const std::string& id, const std::string& lang);
