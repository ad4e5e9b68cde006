#include "iptv/hls_follow.h"

#include <algorithm>
#include <chrono>

#include "common/strings.h"

namespace {

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string_view attribute(std::string_view attrs, std::string_view name) {
    for (size_t at = 0; at < attrs.size();) {
        size_t eq = attrs.find('=', at);
        if (eq == std::string_view::npos) {
            break;
        }
        std::string_view key = trimSpace(attrs.substr(at, eq - at));
        size_t end = eq + 1;
        if (end < attrs.size() && attrs[end] == '"') {
            end = attrs.find('"', end + 1);
            end = end == std::string_view::npos ? attrs.size() : end + 1;
        } else {
            end = std::min(attrs.find(',', end), attrs.size());
        }
        std::string_view value = attrs.substr(eq + 1, end - eq - 1);
        if (key == name) {
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
        at = end + 1;
    }
    return {};
}

double secondsOf(std::string_view text) {
    // "#EXTINF:<seconds>,<title>": a decimal number, anything else reads as 0.
    text = text.substr(0, text.find(','));
    double whole = 0, part = 0, scale = 1;
    bool dot = false, any = false;
    for (char c : trimSpace(text)) {
        if (c == '.' && !dot) {
            dot = true;
        } else if (c >= '0' && c <= '9') {
            any = true;
            if (dot) {
                scale /= 10;
                part += (c - '0') * scale;
            } else if (whole < 1e9) {
                whole = whole * 10 + (c - '0');
            }
        } else {
            return 0;
        }
    }
    return any ? whole + part : 0;
}

// The address of this server's proxy a rewritten playlist names, as a path to fetch.
std::string targetOf(std::string_view uri) {
    uri = trimSpace(uri);
    if (uri.starts_with("/iptv/stream?")) {
        return std::string(uri);
    }
    return "";  // the proxy rewrites every reference; anything else is not followed
}

}  // namespace

HLSPlaylist parseHLSPlaylist(std::string_view text) {
    HLSPlaylist p;
    int64_t sequence = 0;
    double seconds = 0;
    int64_t bandwidth = -1;
    for (std::string_view line : linesOf(text)) {
        line = trimSpace(line);
        if (line.empty()) {
            continue;
        }
        if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
            // It numbers the first segment; one after a segment is not the playlist's.
            long long n = 0;
            if (p.segments.empty() && parseInt64(trimSpace(line.substr(22)), n) && n >= 0 &&
                n < (1LL << 62)) {
                sequence = n;
            }
        } else if (line.starts_with("#EXT-X-TARGETDURATION:")) {
            p.targetSeconds = secondsOf(line.substr(22));
        } else if (line.starts_with("#EXTINF:")) {
            seconds = secondsOf(line.substr(8));
        } else if (line.starts_with("#EXT-X-STREAM-INF:")) {
            long long b = 0;
            bandwidth = parseInt64(attribute(line.substr(18), "BANDWIDTH"), b) ? b : 0;
        } else if (line == "#EXT-X-ENDLIST") {
            p.ended = true;
        } else if (line.starts_with("#EXT-X-MAP")) {
            p.initSection = true;
        } else if (line[0] != '#') {
            if (bandwidth >= 0) {
                p.variants.push_back({bandwidth, std::string(line)});
                bandwidth = -1;
            } else {
                p.segments.push_back({sequence++, seconds, std::string(line)});
                seconds = 0;
            }
        }
    }
    return p;
}

bool looksLikeHLS(std::string_view contentType, std::string_view body) {
    const std::string type = toLower(contentType);
    return type.find("mpegurl") != std::string::npos || trimSpace(body).starts_with("#EXTM3U");
}

Status followHLS(const HLSFetch& fetch, std::string target, std::string first, const Context& ctx,
                 const std::function<bool(std::string_view)>& bytes) {
    HLSPlaylist p = parseHLSPlaylist(first);
    std::string playlist = std::move(target);  // the media playlist to read again
    if (!p.variants.empty()) {
        // A master playlist: the rendition with the most bits is the one kept.
        auto best = std::max_element(
            p.variants.begin(), p.variants.end(),
            [](const auto& a, const auto& b) { return a.bandwidth < b.bandwidth; });
        playlist = targetOf(best->uri);
        if (playlist.empty()) {
            return fail(ErrorCode::Invalid, "the playlist's renditions are not proxied");
        }
        auto text = fetch(playlist, ctx);
        if (!text) {
            return fail(text.error());
        }
        p = parseHLSPlaylist(*text);
    }
    int64_t next = -1;  // the first segment not handed over yet
    int failures = 0;
    while (!ctx.cancelled()) {
        if (p.initSection) {
            return fail(ErrorCode::Invalid, "fragmented MP4 segments cannot be kept as a stream");
        }
        if (next < 0 && !p.segments.empty()) {
            // Joining a live playlist: from its newest segment, the one closest to now (a player
            // starts further back to keep a buffer; a recording should not start early).
            next = p.segments.back().sequence;
        }
        for (const auto& s : p.segments) {
            if (s.sequence < next) {
                continue;
            }
            const std::string segment = targetOf(s.uri);
            if (segment.empty()) {
                next = s.sequence + 1;
                continue;
            }
            auto body = fetch(segment, ctx);
            if (!body) {
                if (ctx.cancelled()) {
                    return {};
                }
                break;  // asked again with the playlist
            }
            next = s.sequence + 1;
            if (!bytes(*body)) {
                return {};
            }
        }
        if (p.ended) {
            return {};
        }
        // A live playlist grows about once a target duration: read it again at half of that.
        const double wait = std::clamp(p.targetSeconds / 2, 1.0, 6.0);
        if (ctx.waitFor(std::chrono::milliseconds(static_cast<int64_t>(wait * 1000)))) {
            return {};
        }
        auto text = fetch(playlist, ctx);
        if (!text) {
            if (++failures >= 5) {
                return fail(text.error());
            }
            continue;
        }
        failures = 0;
        p = parseHLSPlaylist(*text);
    }
    return {};
}
