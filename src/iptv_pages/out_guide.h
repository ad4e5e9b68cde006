// The guide of a member's out-playlist: one XMLTV document for exactly its channels, made from
// the guide cache and written piece by piece, never held whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "epg/guide.h"
#include "store/records.h"

// Text for XML character data and attributes: markup escaped, characters XML cannot carry and
// broken UTF-8 dropped.
std::string iptvOutXMLText(std::string_view s);

// "YYYYMMDDhhmmss +0000".
std::string xmltvTimeText(EPGTime t);

// Writes the document: a <channel> per channel (id as the M3U's tvg-id, name, logo), then the
// cached programmes of each channel. `guideOf` gives a channel's cached guide (null when it has
// none); `logoOf` a channel's logo address ("" for none). Pieces go to `sink` in blocks of about 64
// KiB; false from it stops the writing. False when stopped.
bool writeIPTVOutGuide(const std::vector<IPTVChannel>& channels,
                       const std::function<GuidePtr(const IPTVChannel&)>& guideOf,
                       const std::function<std::string(const IPTVChannel&)>& logoOf,
                       const std::function<bool(std::string_view)>& sink);

// Compresses what passes through it as one gzip member.
class GzipSink {
public:
    explicit GzipSink(std::function<bool(std::string_view)> out);
    ~GzipSink();
    GzipSink(const GzipSink&) = delete;
    GzipSink& operator=(const GzipSink&) = delete;
    bool write(std::string_view data);
    // Writes the end of the member.
    bool finish();

private:
    bool run(std::string_view data, int flush);
    struct Z;
    std::unique_ptr<Z> z_;
    std::function<bool(std::string_view)> out_;
};
