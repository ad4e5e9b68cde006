/*
 * Turns the text of a media link into a kind and the value a player needs. classifyLiveURL trims
 * the text, has splitLink cut it into scheme, host, path and query, then tests scheme, host and
 * file extension in that order; the first match wins. YouTube hosts go on to youtube(), which
 * tells a video from a playlist by query and path. YouTube and Twitch links yield an id or channel
 * name, the others the whole trimmed link, and a link that no test recognises ends as "hls".
 */
#include "media/classify.h"

#include <algorithm>
#include <optional>

#include "common/strings.h"

namespace {

// The parts of a link the classification looks at. The split is lenient, as browsers and
// players are: only control characters, a bad percent escape in the host or path, a colon
// before any scheme and a port that is not a number make a text no URL.
struct LinkParts {
    std::string scheme;  // as written
    std::string host;    // without user info and port
    std::string path;    // percent-decoded
    std::string query;   // raw, without the "?"
};

bool schemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) {
        return alpha;
    }
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::optional<LinkParts> splitLink(std::string_view s) {
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return std::nullopt;
        }
    }
    LinkParts out;
    s = s.substr(0, s.find('#'));
    // Scheme: letters first, then letters, digits, "+", "-", "."; anything else before the
    // first ":" means there is none.
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == ':') {
            if (i == 0) {
                return std::nullopt;
            }
            out.scheme = std::string(s.substr(0, i));
            s.remove_prefix(i + 1);
            break;
        }
        if (!schemeChar(c, i == 0)) {
            break;
        }
    }
    if (size_t q = s.find('?'); q != std::string_view::npos) {
        out.query = std::string(s.substr(q + 1));
        s = s.substr(0, q);
    }
    // A host and port without a scheme also lands here: "localhost:8080/a.mp4" reads as scheme
    // "localhost" with "8080/a.mp4" left over, so host and path stay empty.
    if (!out.scheme.empty() && !s.empty() && s.front() != '/') {
        return out;  // opaque ("mailto:x"): no host, no path
    }
    if (out.scheme.empty()) {
        // Without a scheme a colon in the first segment is ambiguous.
        std::string_view first = s.substr(0, s.find('/'));
        if (first.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (startsWith(s, "//")) {
        s.remove_prefix(2);
        size_t slash = s.find('/');
        std::string_view authority = s.substr(0, slash);
        s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
        // The last "@" counts, so user info that itself holds an "@" is dropped whole.
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority, port;
        // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
        // "]". The host keeps its brackets.
        if (startsWith(authority, "[")) {
            size_t close = authority.find(']');
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            host = authority.substr(0, close + 1);
            std::string_view rest = authority.substr(close + 1);
            if (!rest.empty()) {
                if (rest.front() != ':') {
                    return std::nullopt;
                }
                port = rest.substr(1);
            }
        } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        // An empty port passes, since all_of is true for an empty range: "host:" and "host" are
        // both accepted.
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        if (!pathUnescape(host, out.host)) {
            return std::nullopt;
        }
    }
    if (!pathUnescape(s, out.path)) {
        return std::nullopt;
    }
    return out;
}

// The first value of a query parameter; pairs with a bad escape or a ";" are skipped.
std::string firstQueryValue(std::string_view query, std::string_view name) {
    for (const std::string& pair : split(query, '&')) {
        std::string_view p(pair);
        if (p.empty() || p.find(';') != std::string_view::npos) {
            continue;
        }
        size_t eq = p.find('=');
        std::string key, value;
        if (!queryUnescape(p.substr(0, eq), key)) {
            continue;
        }
        if (key != name) {
            continue;
        }
        // A pair without "=" matches with an empty value, and that ends the search as well.
        if (eq != std::string_view::npos && !queryUnescape(p.substr(eq + 1), value)) {
            continue;
        }
        return value;
    }
    return "";
}

std::string_view trimSlashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == '/') {
        s.remove_suffix(1);
    }
    return s;
}

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// A playlist is chosen only when there is a list and no single video. "/watch?v=abc&list=PL1"
// gives video "abc"; "/watch?list=PL1" takes "watch" from the path as its id, which is no video,
// and gives playlist "PL1"; "/playlist?list=PL1" skips the video test altogether.
LiveLink youtube(const LinkParts& u, bool shortHost) {
    std::string list = firstQueryValue(u.query, "list");
    std::string id = firstQueryValue(u.query, "v");
    std::string_view path = u.path;
    if (shortHost) {
        std::string_view rest = path;
        if (startsWith(rest, "/")) {
            rest.remove_prefix(1);
        }
        rest = trimSlashes(rest);
        id = std::string(rest.substr(0, rest.find('?')));
    }
    // A live path overrides any "v" parameter: "/live/abc" gives "abc".
    if (contains(path, "/live/")) {
        std::string_view rest = path;
        if (startsWith(rest, "/live/")) {
            rest.remove_prefix(6);
        }
        id = std::string(rest);
    }
    if (!contains(path, "/playlist") || list.empty()) {
        if (id.empty()) {
            id = std::string(trimSlashes(path));
        }
        if ((!id.empty() && id != "playlist" && id != "watch") || list.empty()) {
            return {"youtube", id};
        }
    }
    return {"youtube-pl", list};
}

}  // namespace

LiveLink classifyLiveURL(std::string_view text) {
    // Values are cut from this text in its original case, because ids and paths are
    // case-sensitive; the lower-case copies serve comparison only.
    std::string source(trimSpace(text));
    auto parts = splitLink(source);
    if (!parts) {
        return {"hls", source};
    }
    std::string scheme = toLower(parts->scheme);
    std::string host = toLower(parts->host);
    if (scheme == "rtmp" || scheme == "rtmps") {
        return {"rtmp", source};
    }
    if (scheme == "rtsp" || scheme == "rtsps") {
        return {"rtsp", source};
    }
    if (contains(host, "youtube.com") || host == "youtu.be") {
        return youtube(*parts, host == "youtu.be");
    }
    if (contains(host, "twitch.tv")) {
        // Only the first path segment names the channel: "/name/videos" gives "name".
        std::string_view channel = trimSlashes(parts->path);
        return {"twitch", std::string(channel.substr(0, channel.find('/')))};
    }
    std::string lowerSource = toLower(source);
    // ".m3u8" anywhere in the link, even in its query, rules out "file" and "ts".
    if (!contains(lowerSource, ".m3u8")) {
        std::string lowerPath = toLower(parts->path);
        for (std::string_view ext : {".mp4", ".m4v", ".webm", ".ogg", ".mov"}) {
            if (endsWith(lowerPath, ext)) {
                return {"file", source};
            }
        }
        if (endsWith(lowerPath, ".ts") || contains(lowerSource, "mpegts") ||
            contains(lowerSource, ".ts?")) {
            return {"ts", source};
        }
    }
    return {"hls", source};
}
