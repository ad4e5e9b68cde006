/*
 * Turns M3U playlist text into channels, finds the programme guide address in its header, and
 * sorts playlists into live and on-demand ones. Both parsers walk the text through one line reader
 * and take quoted attributes out of a line with the same helper. The fetch is separate: it only
 * returns the text, bounded in size, for a caller to parse. No state is kept between calls.
 */
#include "iptv/m3u.h"

#include "app/modes.h"
#include "common/strings.h"
#include "http/client.h"
#include "media/classify.h"

namespace {

// A line without its byte-order mark and surrounding white space.
std::string_view cleanLine(std::string_view line) {
    if (line.starts_with("\xEF\xBB\xBF")) {
        line.remove_prefix(3);
    }
    return trimSpace(line);
}

// Calls fn for every line of the text until it returns false.
template <typename Fn>
void eachLine(std::string_view text, Fn fn) {
    // An empty text still gives one call with an empty line, as does the end of a text that closes
    // with a newline, so callbacks must accept empty lines.
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!fn(cleanLine(line)) || nl == std::string_view::npos) {
            return;
        }
        pos = nl + 1;
    }
}

}  // namespace

// The search runs on a lowered copy but the value is cut from the original line, so its case
// survives; this relies on lowering to keep every byte offset. Double quotes are tried before
// single ones, and a value without a closing quote runs to the end of the line.
std::string m3uAttr(std::string_view line, std::string_view key) {
    std::string lower = toLower(line);
    std::string k = toLower(key);
    for (char quote : {'"', '\''}) {
        std::string needle = k + "=" + quote;
        size_t at = lower.find(needle);
        if (at == std::string::npos) {
            continue;
        }
        size_t start = at + needle.size();
        size_t end = line.find(quote, start);
        return std::string(line.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
    }
    return "";
}

std::vector<IPTVChannel> parseIPTVM3U(std::string_view text) {
    std::vector<IPTVChannel> out;
    // Holds the channel of the last #EXTINF line until its address comes. Other # lines in between
    // leave it alone, a second #EXTINF replaces it, and an address with none pending is skipped.
    std::optional<IPTVChannel> pending;
    eachLine(text, [&](std::string_view line) {
        if (line.empty()) {
            return true;
        }
        if (line.starts_with("#EXTM3U") || toLower(line) == "#extm3u") {
            return true;
        }
        if (line.starts_with("#EXTINF:")) {
            std::string_view rest = line.substr(8);
            std::string_view attrs = rest;
            std::string_view name = rest;
            if (size_t comma = rest.rfind(','); comma != std::string_view::npos) {
                attrs = rest.substr(0, comma);
                name = rest.substr(comma + 1);
            }
            IPTVChannel ch;
            ch.Name = std::string(trimSpace(name));
            ch.Logo = m3uAttr(attrs, "tvg-logo");
            ch.Group = m3uAttr(attrs, "group-title");
            ch.TvgID = m3uAttr(attrs, "tvg-id");
            ch.TvgName = m3uAttr(attrs, "tvg-name");
            if (ch.Group.empty()) {
                ch.Group = "All";
            }
            pending = std::move(ch);
            return true;
        }
        if (line.front() == '#' || !pending) {
            return true;
        }
        IPTVChannel ch = std::move(*pending);
        pending.reset();
        LiveLink link = classifyLiveURL(line);
        ch.Kind = link.kind;
        ch.URL = (link.kind == "youtube" || link.kind == "twitch") ? link.value : std::string(line);
        out.push_back(std::move(ch));
        // Returning false ends the walk, so the rest of an oversized playlist is not read.
        return out.size() < kIPTVMaxChannels;
    });
    return out;
}

std::string parseM3UEPGURL(std::string_view text) {
    std::string found;
    eachLine(text, [&](std::string_view line) {
        // The header stands before the channels, so the first entry ends the search.
        if (line.starts_with("#EXTINF")) {
            return false;
        }
        if (!toLower(line).starts_with("#extm3u")) {
            return true;
        }
        for (const char* key : {"url-tvg", "x-tvg-url", "tvg-url"}) {
            std::string value = m3uAttr(line, key);
            // One attribute may list several addresses separated by commas; the first http or
            // https one wins.
            for (const std::string& part : split(value, ',')) {
                std::string_view piece = trimSpace(part);
                if (piece.starts_with("http://") || piece.starts_with("https://")) {
                    found = std::string(piece);
                    return false;
                }
            }
        }
        return true;
    });
    return found;
}

// A kind set on the playlist wins over its channels, and one without channels counts as live.
std::string inferIPTVKind(const IPTVPlaylist& playlist, const std::vector<IPTVChannel>& channels) {
    std::string kind = toLower(trimSpace(playlist.Kind));
    if (kind == "vod" || kind == "ondemand" || kind == "on-demand") {
        return "vod";
    }
    if (kind == "live" || channels.empty()) {
        return "live";
    }
    size_t files = 0;
    for (const auto& ch : channels) {
        std::string u = toLower(ch.URL);
        for (const char* ext : {".mp4", ".mkv", ".webm", ".avi"}) {
            if (u.find(ext) != std::string::npos) {
                ++files;
                // Counts a channel once, even if its address contains two of the extensions.
                break;
            }
        }
    }
    // Half is enough: 3 files among 6 channels give vod, while 2 among 5 give live (4 < 5).
    return 2 * files >= channels.size() ? "vod" : "live";
}

std::pair<std::vector<IPTVPlaylist>, std::vector<IPTVPlaylist>> splitIPTVLists(
    const std::vector<IPTVPlaylist>& playlists,
    const std::function<std::vector<IPTVChannel>(const std::string&)>& channelsOf) {
    // Live playlists go first and on-demand ones second, each in their input order.
    std::pair<std::vector<IPTVPlaylist>, std::vector<IPTVPlaylist>> out;
    for (const auto& p : playlists) {
        (inferIPTVKind(p, channelsOf(p.ID)) == "vod" ? out.second : out.first).push_back(p);
    }
    return out;
}

Result<std::string> fetchIPTVM3U(const HttpClient& client, std::string_view url,
                                 const AddressPolicy& policy, const Context& ctx) {
    auto target = judgeURL(trimSpace(url), policy);
    if (!target) {
        return fail(target.error());
    }
    ClientRequest req;
    req.url = *target;
    req.headers.set("User-Agent", "Mozilla/5.0 (compatible; Tarvix.TV/" + appVersion() + "; IPTV)");
    req.headers.set("Accept", "*/*");
    req.timeout = std::chrono::seconds(25);
    req.redirects = RedirectPolicy::standard();
    // An accepted address may redirect to a refused one, so the next address is judged by the same
    // policy.
    req.redirects.check = [policy](const std::string& next, int) -> Result<RedirectAction> {
        if (auto judged = judgeURL(next, policy); !judged) {
            return fail(judged.error());
        }
        return RedirectAction::Follow;
    };
    req.addressGuard = policy;
    req.ctx = ctx;
    std::string body;
    bool full = false;
    req.onBody = [&](std::string_view chunk) {
        // Cannot wrap below zero, because the body never grows past the bound.
        size_t room = kIPTVMaxPlaylistBytes - body.size();
        body.append(chunk.substr(0, room));
        full = body.size() >= kIPTVMaxPlaylistBytes;
        return !full;
    };
    auto sent = client.send(req);
    // Stopping at the bound may make the transfer report an error; the text cut there is still
    // returned as a success.
    if (!sent && !full) {
        return fail(sent.error());
    }
    return body;
}
