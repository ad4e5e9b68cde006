// Queue entries and the plain M3U reader: no I/O here.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "media/classify.h"
#include "queue/playlist.h"

namespace {

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// Kind and embed of an entry: YouTube and Twitch as classified; everything else plays as HLS
// when it looks like HLS, else as a plain file.
void setKind(playItem& item, std::string_view url) {
    LiveLink link = classifyLiveURL(url);
    if (link.kind == "youtube" || link.kind == "youtube-pl" || link.kind == "twitch") {
        item.Kind = link.kind;
        item.Embed = link.value;
        return;
    }
    item.Kind = isHLS(url) ? "hls" : "file";
    item.Embed.clear();
}

// `ref` resolved against `base`; the reference unchanged when either does not parse.
std::string resolveAgainst(std::string_view base, std::string_view ref) {
    auto b = boost::urls::parse_uri(base);
    auto r = boost::urls::parse_uri_reference(ref);
    if (!b || !r) {
        return std::string(ref);
    }
    boost::urls::url out;
    if (!boost::urls::resolve(*b, *r, out)) {
        return std::string(ref);
    }
    return std::string(out.buffer());
}

}  // namespace

playItem itemFromVideo(const Video& title) {
    playItem item;
    item.ID = title.ID;
    item.Title = title.Title;
    item.Src = title.Src;
    setKind(item, title.Src);
    return item;
}

playItem itemFromSrc(std::string_view url, std::string_view title) {
    playItem item;
    setKind(item, url);
    item.ID = item.Embed;
    item.Title = std::string(title);
    item.Src = std::string(url);
    return item;
}

std::string marshalQueue(const std::vector<playItem>& items) {
    if (items.empty()) {
        return "[]";
    }
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const playItem& it : items) {
        nlohmann::ordered_json o;
        o["id"] = it.ID;
        o["title"] = it.Title;
        o["kind"] = it.Kind;
        o["src"] = it.Src;
        o["embed"] = it.Embed;
        o["role"] = it.Role;
        arr.push_back(std::move(o));
    }
    try {
        // Bytes that are not UTF-8 become U+FFFD rather than failing the page.
        return scriptSafeJSON(arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception&) {
        return "[]";
    }
}

bool isHLS(std::string_view text) {
    std::string lower = toLower(text);
    return contains(lower, ".m3u8") || contains(lower, "ext-x-stream");
}

bool isPlainM3U(std::string_view text) {
    if (text.empty() || isHLS(text)) {
        return false;
    }
    std::string subject(text);
    if (auto u = boost::urls::parse_uri_reference(text); u && !u->path().empty()) {
        subject = std::string(u->path());
    }
    return endsWith(toLower(subject), ".m3u");
}

std::vector<playItem> parseM3U(std::string_view body, std::string_view base) {
    std::vector<playItem> out;
    std::string pending;
    while (!body.empty() && out.size() < kM3UEntriesMax) {
        size_t nl = body.find('\n');
        std::string_view raw = body.substr(0, nl);
        body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
        if (raw.size() > kM3ULineMax) {
            break;  // an over-long line ends the list; what was read stands
        }
        std::string_view line = trimSpace(raw);
        if (line.empty() || startsWith(line, "#EXTM3U")) {
            continue;
        }
        if (startsWith(line, "#EXT-X-")) {
            return {};  // an HLS playlist, not a list of titles
        }
        if (startsWith(line, "#EXTINF:")) {
            if (size_t comma = line.find(','); comma != std::string_view::npos) {
                pending = std::string(trimSpace(line.substr(comma + 1)));
            }
            continue;
        }
        if (startsWith(line, "#")) {
            continue;
        }
        std::string url(line);
        if (!contains(line, "://") && !base.empty()) {
            url = resolveAgainst(base, line);
        }
        playItem item = itemFromSrc(url, pending.empty() ? std::string_view(url) : pending);
        item.Role = "item";
        out.push_back(std::move(item));
        pending.clear();
    }
    return out;
}
