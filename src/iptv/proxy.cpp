#include "iptv/proxy.h"

#include <curl/curl.h>
#include <netdb.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>

#include "common/strings.h"
#include "http/handler.h"
#include "http/sniff.h"
#include "http/untrusted_content.h"
#include "http/url_parts.h"
#include "iptv/fanout.h"
#include "iptv/hls_cache.h"
#include "iptv/out_streams.h"

namespace {

using UrlPtr = CurlUrl;

// Parses an absolute URL; null when it does not parse or has no scheme and host.
UrlPtr parseURL(std::string_view text) {
    UrlPtr u(curl_url());
    std::string s(text);
    if (!u ||
        curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return nullptr;
    }
    if (curlUrlPart(u.get(), CURLUPART_HOST).empty()) {
        return nullptr;
    }
    return u;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimWS(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// "/iptv/stream?u=" and the reference resolved against the base; the reference itself when it
// does not resolve.
std::string proxied(CURLU* base, std::string_view ref) {
    std::string r(trimWS(ref));
    UrlPtr u(curl_url_dup(base));
    if (!u ||
        curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return r;
    }
    std::string abs = curlUrlPart(u.get(), CURLUPART_URL);
    if (abs.empty()) {
        return r;
    }
    return "/iptv/stream?u=" + queryEscape(abs);
}

// Whether a redirect target would be connected to: its URL passes and, for a name, at least
// one of its addresses does. The connection check judges the address actually used again.
bool redirectAllowed(const std::string& target, const AddressPolicy& policy) {
    auto judged = judgeURL(target, policy);
    if (!judged) {
        return false;
    }
    if (policy.allowAll) {
        return true;
    }
    UrlPtr u = parseURL(*judged);
    if (!u) {
        return false;
    }
    std::string host = curlUrlPart(u.get(), CURLUPART_HOST);
    if (IpAddress::parse(host)) {
        return true;  // a literal, judged above
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) {
        return true;  // the transfer reports the failed look-up
    }
    bool any = false;
    for (addrinfo* a = res; a != nullptr && !any; a = a->ai_next) {
        auto ip = IpAddress::fromSockaddr(a->ai_addr);
        any = ip && static_cast<bool>(judgeAddress(*ip, policy));
    }
    ::freeaddrinfo(res);
    return any;
}

void textError(ResponseWriter& w, int status, std::string_view message) {
    w.header().set("X-Content-Type-Options", "nosniff");
    writeText(w, status, message);
}

std::atomic<int> upstreamsOpen{0};

// Whether the address as written has "scheme://" and a host before its path: the URL parser
// would read "http:///x" and "http:/x" as the host "x".
bool hasHost(std::string_view url) {
    size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return false;
    }
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    return !authority.empty() && authority.front() != ':';
}

// No Range, or one from the first byte to the end.
bool wholeStream(std::string_view range) {
    std::string r = toLower(trimWS(range));
    std::erase(r, ' ');
    return r.empty() || r == "bytes=0-";
}

// Whether the path of an address ends in .m3u8 or .m3u (any case).
bool namesPlaylist(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    std::string tail = toLower(url.substr(url.size() - std::min<size_t>(url.size(), 5)));
    return tail.ends_with(".m3u8") || tail.ends_with(".m3u");
}

}  // namespace

IPTVUpstreamCount::IPTVUpstreamCount() { ++upstreamsOpen; }
IPTVUpstreamCount::~IPTVUpstreamCount() { --upstreamsOpen; }
int IPTVUpstreamCount::open() { return upstreamsOpen.load(); }

std::string iptvCleanURL(std::string_view text) {
    std::string_view s = trimWS(text);
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) {
        s.remove_suffix(1);
    }
    return std::string(trimWS(s));
}

bool iptvProxySafe(std::string_view text, const AddressPolicy& policy) {
    std::string url = iptvCleanURL(text);
    UrlPtr u = hasHost(url) ? parseURL(url) : nullptr;
    if (!u) {
        return false;
    }
    std::string host = toLower(curlUrlPart(u.get(), CURLUPART_HOST));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // These names never pass, whatever the allowance.
    if (host == "localhost" || host.ends_with(".local")) {
        return false;
    }
    return judgeURL(url, policy).has_value();
}

bool iptvProxySafe(std::string_view text) {
    return iptvProxySafe(text, AddressPolicy::fromEnvironment());
}

bool iptvPlaylistTags(std::string_view head) {
    return trimWS(head).starts_with("#EXTM3U") || head.find("#EXT-X-") != std::string_view::npos ||
           head.find("#EXTINF") != std::string_view::npos;
}

std::string iptvSniff(std::string_view head, std::string_view contentType, std::string_view url) {
    if (iptvPlaylistTags(head)) {
        return "hls";
    }
    // ISO-BMFF boxes that open a file or a media segment (CMAF, fMP4 HLS), and WebVTT
    // subtitle segments: media, never a playlist.
    if (head.size() >= 8) {
        std::string_view box = head.substr(4, 4);
        for (std::string_view type : {"ftyp", "styp", "moof", "sidx", "emsg", "moov"}) {
            if (box == type) {
                return "file";
            }
        }
    }
    if (head.starts_with("WEBVTT") || head.starts_with("\xEF\xBB\xBFWEBVTT")) {
        return "file";
    }
    auto sync = [&](size_t i) { return static_cast<unsigned char>(head[i]) == 0x47; };
    if (!head.empty() && sync(0) && (head.size() < 189 || sync(188))) {
        return "ts";
    }
    for (size_t i = 0; i + 188 < head.size(); ++i) {
        if (sync(i) && sync(i + 188)) {
            return "ts";
        }
    }
    if (head.size() > 12 && head.substr(4, 8).find("ftyp") != std::string_view::npos) {
        return "file";
    }
    if (head.size() > 2 && head.starts_with("FLV")) {
        return "flv";
    }
    // Only text (or nothing yet) can be a playlist: any other head passes through as it is.
    const bool text = looksLikeText(head);
    std::string ct = toLower(contentType);
    if (text && (ct.find("mpegurl") != std::string::npos || ct.find("m3u8") != std::string::npos)) {
        return "hls";
    }
    if (ct.find("mp2t") != std::string::npos || ct.find("mpegts") != std::string::npos) {
        return "ts";
    }
    std::string u = toLower(url);
    if (text && u.find(".m3u8") != std::string::npos) {
        return "hls";
    }
    if (u.ends_with(".mp4") || u.find(".mp4?") != std::string::npos) {
        return "file";
    }
    if (u.find(".ts") != std::string::npos) {
        return "ts";
    }
    return text ? "hls" : "file";
}

std::string rewriteM3U8(std::string_view body, std::string_view base) {
    UrlPtr b = parseURL(base);
    if (!b) {
        return std::string(body);
    }
    static const RE2 uriAttr(R"re(URI=(?:"([^"]+)"|'([^']+)'))re");
    std::string out;
    out.reserve(body.size() + body.size() / 2);
    size_t pos = 0;
    for (;;) {
        size_t nl = body.find('\n', pos);
        std::string_view piece =
            body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        std::string_view line = piece;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        line = trimWS(line);
        if (!line.empty() && line.front() != '#') {
            out += proxied(b.get(), line);
        } else if (line.find("URI=") == std::string_view::npos) {
            out += piece;
        } else {
            re2::StringPiece input(line.data(), line.size());
            re2::StringPiece g1, g2;
            size_t done = 0;
            while (RE2::FindAndConsume(&input, uriAttr, &g1, &g2)) {
                re2::StringPiece v = g1.empty() ? g2 : g1;
                std::string_view value(v.data(), v.size());
                size_t matchStart = static_cast<size_t>((g1.empty() ? g2.data() : g1.data()) -
                                                        line.data() - 5);  // URI=" or URI='
                size_t matchEnd = static_cast<size_t>(input.data() - line.data());
                out += line.substr(done, matchStart - done);
                out += "URI=\"" + proxied(b.get(), value) + "\"";
                done = matchEnd;
            }
            out += line.substr(done);
        }
        out += '\n';
        if (nl == std::string_view::npos) {
            break;
        }
        pos = nl + 1;
    }
    return out;
}

const HttpClient& iptvClient() {
    // Kept connections: 32 in all, closed after 90 s idle. (The connection library has no
    // per-host bound on idle connections.)
    static const HttpClient client(HttpClient::Options{
        .pool = true, .cookies = true, .maxConnections = 32, .maxIdle = std::chrono::seconds(90)});
    return client;
}

ClientRequest iptvUpstreamRequest(const Request& r, const std::string& url,
                                  const AddressPolicy& policy) {
    ClientRequest req;
    req.method = "GET";
    req.url = url;
    req.headers.set("User-Agent", "VLC/3.0.20 LibVLC/3.0.20");
    req.headers.set("Accept", "*/*");
    req.headers.set("Accept-Language", "en-US,en;q=0.8");
    req.headers.set("Accept-Encoding", "identity");
    req.headers.set("Connection", "keep-alive");
    if (UrlPtr u = parseURL(url)) {
        std::string origin =
            curlUrlPart(u.get(), CURLUPART_SCHEME) + "://" + curlUrlPart(u.get(), CURLUPART_HOST);
        if (std::string port = curlUrlPart(u.get(), CURLUPART_PORT); !port.empty()) {
            origin += ":" + port;
        }
        req.headers.set("Referer", origin + "/");
        req.headers.set("Origin", origin);
    }
    if (std::string range = r.headers.get("Range"); !range.empty() && r.query("probe") != "1") {
        req.headers.set("Range", range);
    }
    req.timeout = std::chrono::milliseconds(0);
    req.headerTimeout = std::chrono::seconds(20);
    req.decompress = false;
    req.redirects = RedirectPolicy{kIPTVMaxRedirects, false, {}};
    req.redirects.check = [policy](const std::string& target, int) -> Result<RedirectAction> {
        return redirectAllowed(target, policy) ? RedirectAction::Follow : RedirectAction::Stop;
    };
    req.addressGuard = policy;
    req.ctx = r.ctx;
    return req;
}

void relayIPTV(const ClientRequest& upstreamReq, ResponseWriter& w, bool probe, bool head,
               const IPTVRelayHooks* hooks) {
    ClientRequest req = upstreamReq;
    bool gotHead = false;
    ClientResponseHead upstream;
    std::string base = req.url;
    bool decided = false;
    bool taken = false;  // the hooks took the stream over
    std::string kind;
    std::string playlist;     // head and playlist bytes of an "hls" answer
    bool unfollowed = false;  // the final answer is a redirect not followed
    bool failure = false;     // an error answer that is no playlist, relayed as it came
    bool relayOK = true;
    auto rewriting = [&] { return kind == "hls" && !failure; };

    auto relay = [&](std::string_view data) {
        while (!data.empty() && relayOK) {
            std::string_view piece = data.substr(0, kIPTVRelayChunk);
            relayOK = w.write(piece) && w.flush();
            data.remove_prefix(piece.size());
        }
        return relayOK;
    };
    // Decides the kind from the head and sends what comes before the rest of the body.
    auto decide = [&](std::string_view headBytes) {
        decided = true;
        kind = iptvSniff(headBytes, upstream.headers.get("Content-Type"), base);
        if (probe) {
            return;
        }
        if (hooks && hooks->share && hooks->share(upstream, kind)) {
            taken = true;
            relayOK = hooks->shared(headBytes);
            return;
        }
        w.header().set("X-Accel-Buffering", "no");
        w.header().set("Access-Control-Allow-Origin", "*");
        // An error answer that is no playlist (an HTML page, a message) is passed on as the
        // failure it is.
        failure = kind == "hls" && upstream.status >= 400 && !iptvPlaylistTags(headBytes);
        if (rewriting()) {
            playlist.assign(headBytes);
            return;
        }
        for (const char* name :
             {"Content-Type", "Content-Range", "Accept-Ranges", "Cache-Control"}) {
            if (std::string v = upstream.headers.get(name); !v.empty()) {
                w.header().set(name, v);
            }
        }
        if (head) {
            // What a GET would send, when the upstream says.
            if (std::string v = upstream.headers.get("Content-Length"); !v.empty()) {
                w.header().set("Content-Length", v);
            }
        }
        if (w.header().get("Content-Type").empty()) {
            w.header().set("Content-Type",
                           kind == "ts" ? "video/mp2t" : "application/octet-stream");
        }
        markUntrustedContent(w.header());  // another site's bytes, on this site's origin
        w.writeHeader(upstream.status == 0 ? 200 : upstream.status);
        if (!head) {
            markLongLived();  // a live stream holds this thread for hours
            relay(headBytes);
        }
    };

    req.onHead = [&](const ClientResponseHead& h) {
        gotHead = true;
        upstream = h;
        if (!h.url.empty()) {
            base = h.url;
        }
        // A redirect handed back (a refused target, or one hop too many) is no stream.
        unfollowed = h.status >= 300 && h.status < 400 && h.headers.has("Location");
        return !unfollowed;
    };
    req.onBody = [&](std::string_view chunk) {
        if (!decided) {
            std::string_view headBytes = chunk.substr(0, kIPTVHeadBytes);
            chunk.remove_prefix(headBytes.size());
            decide(headBytes);
            if (probe || (!rewriting() && head && !taken)) {
                return false;
            }
        }
        if (taken) {
            return relayOK && hooks->shared(chunk);
        }
        if (rewriting()) {
            size_t room = kIPTVHeadBytes + kIPTVPlaylistMax - playlist.size();
            playlist.append(chunk.substr(0, room));
            return chunk.size() < room;
        }
        return relay(chunk);
    };

    IPTVUpstreamCount counted;
    auto sent = iptvClient().send(req);
    if (taken) {
        return;
    }
    if (!gotHead || unfollowed) {
        if (!gotHead && !sent && sent.error().code == ErrorCode::Forbidden) {
            textError(w, 400, "bad stream url");
        } else {
            textError(w, 502, "stream unreachable");
        }
        return;
    }
    if (!decided) {
        decide({});  // an empty body
        if (taken) {
            return;
        }
    }
    if (probe) {
        w.header().set("Content-Type", "application/json");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(200);
        w.write("{\"type\":\"" + kind + "\"}\n");
        return;
    }
    if (rewriting()) {
        std::string rewritten = rewriteM3U8(playlist, base);
        rememberHLSPlaylist(req.url, base, rewritten);
        w.header().set("Content-Type", "application/vnd.apple.mpegurl");
        w.header().set("Cache-Control", "no-store");
        w.header().set("Content-Length", std::to_string(rewritten.size()));
        w.writeHeader(200);
        if (!head) {
            w.write(rewritten);
        }
    }
}

void handleIPTVStream(const Request& r, ResponseWriter& w) {
    if (r.method != "GET" && r.method != "HEAD") {
        textError(w, 405, "method not allowed");
        return;
    }
    AddressPolicy policy = AddressPolicy::fromEnvironment();
    std::string url = iptvCleanURL(r.query("u"));
    // An app playing a member's out-playlist names a chosen channel with the member's token;
    // the stream counts against the token's channels and ends when the token is renewed.
    std::optional<IPTVOutStream> out;
    if (r.hasQuery("t")) {
        auto opened = openIPTVOutStream(r);
        if (!opened) {
            textError(w, httpStatusFor(opened.error().code), opened.error().message);
            return;
        }
        out = std::move(*opened);
        url = iptvCleanURL(out->url);
    }
    if (!iptvProxySafe(url, policy)) {
        textError(w, 400, "bad stream url");
        return;
    }
    const bool probe = r.query("probe") == "1";
    const bool head = r.method == "HEAD";
    // Playlists and segments named by a playlist this proxy served: one upstream fetch for
    // identical requests at once, answers kept for a while.
    if (!probe && !head && isKnownHLS(url)) {
        serveHLSCoalesced(r, w, url, [&] { return iptvUpstreamRequest(r, url, policy); });
        return;
    }
    ClientRequest req = iptvUpstreamRequest(r, url, policy);
    if (probe) {
        relayIPTV(req, w, probe, head, nullptr);
        return;
    }
    // A plain GET may be a live stream that other viewers share; an address named as a
    // playlist is taken for one. Players ask for "bytes=0-" on every stream: from the start
    // of an answer without a length is the whole live stream.
    if (!head && wholeStream(r.headers.get("Range")) && !namesPlaylist(url)) {
        serveLiveShared(r, w, std::move(req));
        return;
    }
    relayIPTV(req, w, probe, head, nullptr);
}
