#include "iptv/proxy.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include "common/strings.h"
#include "http/handler.h"
#include "http/url_parts.h"

namespace {

// Whether a redirect target may be followed: its URL passes (scheme, and a literal address
// judged as such). A name is not looked up here: the transfer runs on an event loop, which a
// lookup would hold up, and the connection check judges every address a hop connects to, so a
// name that leads only to refused addresses ends the stream as unreachable all the same.
bool redirectAllowed(const std::string& target, const AddressPolicy& policy) {
    return static_cast<bool>(judgeURL(target, policy));
}

// The nosniff header keeps a browser from reading the message as some other content type.
void textError(ResponseWriter& w, int status, std::string_view message) {
    w.header().set("X-Content-Type-Options", "nosniff");
    writeText(w, status, message);
}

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
    std::string r = toLower(iptvTrim(range));
    std::erase(r, ' ');
    return r.empty() || r == "bytes=0-";
}

// Whether the path of an address ends in .m3u8 or .m3u (any case).
bool namesPlaylist(std::string_view url) {
    // Query and fragment are cut first, so /a.M3U8?x=1 is judged by its last five characters,
    // ".m3u8". The minimum keeps the start position valid for addresses shorter than that.
    url = url.substr(0, url.find_first_of("?#"));
    std::string tail = toLower(url.substr(url.size() - std::min<size_t>(url.size(), 5)));
    return tail.ends_with(".m3u8") || tail.ends_with(".m3u");
}

}  // namespace

std::string iptvCleanURL(std::string_view text) {
    std::string_view s = iptvTrim(text);
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) {
        s.remove_suffix(1);
    }
    return std::string(iptvTrim(s));
}

bool iptvProxySafe(std::string_view text, const AddressPolicy& policy) {
    std::string url = iptvCleanURL(text);
    CurlUrl u = hasHost(url) ? iptvParseURL(url) : nullptr;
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
    if (CurlUrl u = iptvParseURL(url)) {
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

namespace {

// An answer to an out-playlist's stream: it holds the stream's place among the token's channels
// while it lasts, and ends when the token is renewed.
class LeasedStream : public ResponseStream {
public:
    LeasedStream(std::shared_ptr<ResponseStream> inner, IPTVOutStreams::Lease lease,
                 const Context& renewed)
        : inner_(std::move(inner)), lease_(std::move(lease)) {
        std::weak_ptr<ResponseStream> weak = inner_;
        renewed_ = renewed.onCancel([weak] {
            if (auto s = weak.lock()) {
                s->abort();
            }
        });
    }
    void start(int status, Headers headers) override { inner_->start(status, std::move(headers)); }
    void write(std::vector<SharedBytes> pieces, std::function<void(bool)> sent) override {
        inner_->write(std::move(pieces), std::move(sent));
    }
    void end() override { inner_->end(); }
    void onClose(std::function<void()> closed) override { inner_->onClose(std::move(closed)); }
    void abort() override { inner_->abort(); }
    EventLoop* loop() const override { return inner_->loop(); }

private:
    std::shared_ptr<ResponseStream> inner_;
    IPTVOutStreams::Lease lease_;
    Context::Subscription renewed_;
};

// Hands the lease to the answer when it is detached from the handler.
class LeasingWriter : public ResponseWriter {
public:
    LeasingWriter(ResponseWriter& inner, IPTVOutStreams::Lease& lease, const Context& renewed)
        : inner_(inner), lease_(lease), renewed_(renewed) {}
    Headers& header() override { return inner_.header(); }
    void writeHeader(int status) override { inner_.writeHeader(status); }
    bool write(std::string_view data) override { return inner_.write(data); }
    bool flush() override { return inner_.flush(); }
    bool sendFile(int fd, off_t offset, size_t len) override {
        return inner_.sendFile(fd, offset, len);
    }
    std::shared_ptr<ResponseStream> detach() override {
        auto s = inner_.detach();
        if (!s) {
            return nullptr;  // the handler waits for the answer, holding the lease
        }
        return std::make_shared<LeasedStream>(std::move(s), std::move(lease_), renewed_);
    }

private:
    ResponseWriter& inner_;
    IPTVOutStreams::Lease& lease_;
    Context renewed_;
};

}  // namespace

IPTVRelay::IPTVRelay(Deps deps)
    : deps_(std::move(deps)),
      recorded_([this](const ClientRequest& req, std::shared_ptr<ResponseStream> out,
                       std::shared_ptr<IPTVRelayHooks> hooks, std::function<void()> finished) {
          startRecorded(req, std::move(out), std::move(hooks), std::move(finished));
      }) {}

IPTVRelay::~IPTVRelay() { stop(); }

void IPTVRelay::endAll() {
    live_.endAll();
    core_.endAll();
}

void IPTVRelay::stop() {
    endAll();
    live_.stop();
    core_.stop();
}

IPTVLiveUse IPTVRelay::liveUse() const {
    IPTVLiveUse use = live_.use();
    use.upstreams = core_.upstreamsOpen();
    return use;
}

// Relays with their playlists recorded, so that the addresses they name are fetched coalesced.
std::shared_ptr<IPTVRelayHooks> IPTVRelay::recording(std::shared_ptr<IPTVRelayHooks> hooks) {
    if (!hooks) {
        hooks = std::make_shared<IPTVRelayHooks>();
    }
    hooks->playlist = [this](std::string_view requested, std::string_view final,
                             std::string_view rewritten) {
        hls_.rememberPlaylist(requested, final, rewritten);
    };
    return hooks;
}

void IPTVRelay::startRecorded(const ClientRequest& req, std::shared_ptr<ResponseStream> out,
                              std::shared_ptr<IPTVRelayHooks> hooks,
                              std::function<void()> finished) {
    core_.start(req, std::move(out), false, false, recording(std::move(hooks)),
                std::move(finished));
}

void IPTVRelay::serve(const Request& r, ResponseWriter& w) {
    if (r.method != "GET" && r.method != "HEAD") {
        textError(w, 405, "method not allowed");
        return;
    }
    const std::shared_ptr<const Settings> settings = deps_.settings();
    const AddressPolicy& policy = settings->upstreams;
    std::string url = iptvCleanURL(r.query("u"));
    // An app playing a member's out-playlist names a chosen channel with the member's token;
    // the stream counts against the token's channels and ends when the token is renewed.
    std::optional<IPTVOutStream> out;
    if (r.hasQuery("t")) {
        auto opened = deps_.openOutStream
                          ? deps_.openOutStream(r)
                          : Result<IPTVOutStream>(fail(ErrorCode::NotFound, "unknown address"));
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
    if (out) {
        LeasingWriter leasing(w, out->lease, r.ctx);
        serveURL(r, leasing, url, *settings);
        return;
    }
    serveURL(r, w, url, *settings);
}

void IPTVRelay::serveURL(const Request& r, ResponseWriter& w, const std::string& url,
                         const Settings& settings) {
    const AddressPolicy& policy = settings.upstreams;
    const bool probe = r.query("probe") == "1";
    const bool head = r.method == "HEAD";
    // Playlists and segments named by a playlist this proxy served: one upstream fetch for
    // identical requests at once, answers kept for a while.
    if (!probe && !head && hls_.known(url)) {
        hls_.serve(
            r, w, url, [&] { return iptvUpstreamRequest(r, url, policy); }, recorded_,
            iptvSegmentCacheBytes(settings.iptvSegmentCacheMB));
        return;
    }
    ClientRequest req = iptvUpstreamRequest(r, url, policy);
    if (probe) {
        core_.relay(req, w, probe, head, recording(nullptr));
        return;
    }
    // A plain GET may be a live stream that other viewers share; an address named as a
    // playlist is taken for one. Players ask for "bytes=0-" on every stream: from the start
    // of an answer without a length is the whole live stream.
    if (!head && wholeStream(r.headers.get("Range")) && !namesPlaylist(url)) {
        live_.serve(r, w, std::move(req), recorded_);
        return;
    }
    core_.relay(req, w, probe, head, recording(nullptr));
}

void handleIPTVStream(IPTVRelay& relay, const Request& r, ResponseWriter& w) { relay.serve(r, w); }
