#include "iptv/relay_core.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "common/metrics.h"
#include "common/strings.h"
#include "http/sniff.h"
#include "http/untrusted_content.h"
#include "http/url_parts.h"

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

// Parses an absolute URL; null when it does not parse or has no scheme and host.
CurlUrl iptvParseURL(std::string_view text) {
    CurlUrl u(curl_url());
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

std::string_view iptvTrim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

namespace {

// "/iptv/stream?u=" and the reference resolved against the base; the reference itself when it
// does not resolve.
std::string proxied(CURLU* base, std::string_view ref) {
    std::string r(iptvTrim(ref));
    CurlUrl u(curl_url_dup(base));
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

}  // namespace

bool iptvPlaylistTags(std::string_view head) {
    return iptvTrim(head).starts_with("#EXTM3U") ||
           head.find("#EXT-X-") != std::string_view::npos ||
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
    CurlUrl b = iptvParseURL(base);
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
        line = iptvTrim(line);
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

namespace {

constexpr const char* kUpstreamGauge = "tarvix_iptv_upstream_connections";

// Counts an upstream transfer as open while it lives.
class UpstreamCount {
public:
    explicit UpstreamCount(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) {
        ++*open_;
        metrics::add(kUpstreamGauge, {}, 1);
    }
    ~UpstreamCount() {
        --*open_;
        metrics::add(kUpstreamGauge, {}, -1);
    }
    UpstreamCount(const UpstreamCount&) = delete;
    UpstreamCount& operator=(const UpstreamCount&) = delete;

private:
    std::shared_ptr<std::atomic<int>> open_;
};

// Bytes handed to the viewer and not yet on the wire past which the upstream is paused, and
// below which it reads again.
constexpr size_t kRelayHighWater = 1 << 20;
constexpr size_t kRelayLowWater = 256 << 10;
// Upstream reads of this size when the viewer keeps up (the library's default is 16 KiB).
constexpr size_t kRelayReadBytes = 256 << 10;
// Buffers kept for use again: enough for the high-water mark in pieces of 64 KiB.
constexpr size_t kRelaySpareBuffers = 24;

enum class RelayState {
    AwaitingBody,  // the head came (or not yet); the kind is decided from the first bytes
    Relaying,      // the body goes to the viewer as it comes
    Rewriting,     // a playlist is read whole, then rewritten
    Shared,        // the hooks took the stream over
    Over,          // probed, or a HEAD answered: nothing more is read
};

void answerText(ResponseStream& out, int status, std::string_view message) {
    Headers h;
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    out.start(status, std::move(h));
    auto body = std::make_shared<std::string>(message);
    body->push_back('\n');
    out.write({SharedBytes{body, 0, body->size()}}, nullptr);
    out.end();
}

void answerWhole(ResponseStream& out, int status, Headers h, std::string body, bool head) {
    h.set("Content-Length", std::to_string(body.size()));
    out.start(status, std::move(h));
    if (!head && !body.empty()) {
        auto bytes = std::make_shared<const std::string>(std::move(body));
        out.write({SharedBytes{bytes, 0, bytes->size()}}, nullptr);
    }
    out.end();
}

// One relay of an upstream answer to one answer of ours. Its callbacks run on the event loop of
// the viewer's connection (or, for an answer that has none, on the client's transfer thread);
// what the viewer is sent goes out from the connection's loop.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(std::shared_ptr<ResponseStream> out, bool probe, bool head,
          std::shared_ptr<IPTVRelayHooks> hooks, std::function<void()> finished,
          std::shared_ptr<std::atomic<int>> open)
        : out_(std::move(out)),
          probe_(probe),
          head_(head),
          hooks_(std::move(hooks)),
          finished_(std::move(finished)),
          counted_(std::move(open)) {}

    void start(const HttpClient& client, const Context& stopping, ClientRequest req) {
        base_ = req.url;
        requested_ = req.url;
        req.receiveBuffer = kRelayReadBytes;
        // On the viewer's loop the pieces go out with no hop between threads.
        req.loop = out_->loop();
        auto self = shared_from_this();
        // The viewer gone ends the upstream transfer; a cancelled request ends it too.
        Context upstream = ctx_;
        out_->onClose([upstream] { upstream.cancel(); });
        watched_ = req.ctx.onCancel([upstream] { upstream.cancel(); });
        stopped_ = stopping.onCancel([upstream] { upstream.cancel(); });
        req.ctx = ctx_;
        req.onHead = [self](const ClientResponseHead& h) { return self->onHead(h); };
        req.onBody = [self](std::string_view chunk) { return self->onBody(chunk); };
        auto t = client.start(std::move(req), [self](Result<ClientResponse> r) {
            self->done(r ? Status() : Status(fail(r.error())));
        });
        std::scoped_lock lock(mu_);
        transfer_ = std::move(t);
    }

private:
    bool onHead(const ClientResponseHead& h) {
        gotHead_ = true;
        upstream_ = h;
        if (!h.url.empty()) {
            base_ = h.url;
        }
        // A redirect handed back (a refused target, or one hop too many) is no stream.
        unfollowed_ = h.status >= 300 && h.status < 400 && h.headers.has("Location");
        return !unfollowed_;
    }

    bool onBody(std::string_view chunk) {
        if (state_ == RelayState::AwaitingBody) {
            std::string_view headBytes = chunk.substr(0, kIPTVHeadBytes);
            chunk.remove_prefix(headBytes.size());
            decide(headBytes);
        }
        switch (state_) {
            case RelayState::Shared:
                return hooks_->shared(chunk);
            case RelayState::Rewriting: {
                size_t room = kIPTVHeadBytes + kIPTVPlaylistMax - playlist_.size();
                playlist_.append(chunk.substr(0, room));
                return chunk.size() < room;
            }
            case RelayState::Relaying:
                return relay(chunk);
            case RelayState::AwaitingBody:
            case RelayState::Over:
                return false;
        }
        return false;
    }

    // Decides the kind from the head and sends what comes before the rest of the body.
    void decide(std::string_view headBytes) {
        kind_ = iptvSniff(headBytes, upstream_.headers.get("Content-Type"), base_);
        if (probe_) {
            state_ = RelayState::Over;
            return;
        }
        if (hooks_ && hooks_->share && hooks_->share(upstream_, kind_)) {
            state_ = RelayState::Shared;
            hooks_->shared(headBytes);
            return;
        }
        // An error answer that is no playlist (an HTML page, a message) is passed on as the
        // failure it is.
        bool failure = kind_ == "hls" && upstream_.status >= 400 && !iptvPlaylistTags(headBytes);
        if (kind_ == "hls" && !failure) {
            state_ = RelayState::Rewriting;
            playlist_.assign(headBytes);
            return;
        }
        Headers h;
        h.set("X-Accel-Buffering", "no");
        h.set("Access-Control-Allow-Origin", "*");
        for (const char* name :
             {"Content-Type", "Content-Range", "Accept-Ranges", "Cache-Control"}) {
            if (std::string v = upstream_.headers.get(name); !v.empty()) {
                h.set(name, v);
            }
        }
        if (head_) {
            // What a GET would send, when the upstream says.
            if (std::string v = upstream_.headers.get("Content-Length"); !v.empty()) {
                h.set("Content-Length", v);
            }
        }
        if (h.get("Content-Type").empty()) {
            h.set("Content-Type", kind_ == "ts" ? "video/mp2t" : "application/octet-stream");
        }
        markUntrustedContent(h);  // another site's bytes, on this site's origin
        out_->start(upstream_.status == 0 ? 200 : upstream_.status, std::move(h));
        if (head_) {
            state_ = RelayState::Over;
            return;
        }
        state_ = RelayState::Relaying;
        relay(headBytes);
    }

    // Hands bytes to the viewer; the upstream pauses while too much waits to go out.
    bool relay(std::string_view data) {
        if (data.empty()) {
            return true;
        }
        if (ctx_.cancelled()) {
            return false;
        }
        std::shared_ptr<std::string> buffer = takeBuffer();
        buffer->assign(data);
        size_t n = buffer->size();
        queued_ += n;
        std::weak_ptr<Relay> weak = weak_from_this();
        out_->write({SharedBytes{buffer, 0, n}}, [weak, n, buffer](bool ok) {
            if (auto self = weak.lock()) {
                self->sent(n, ok);
                self->giveBack(buffer);
            }
        });
        if (queued_.load() > kRelayHighWater && !paused_.exchange(true)) {
            withTransfer([](ClientTransfer& t) { t.pause(); });
            // Everything may have gone out meanwhile: nobody else would wake the transfer.
            if (queued_.load() < kRelayLowWater && paused_.exchange(false)) {
                withTransfer([](ClientTransfer& t) { t.resume(); });
            }
        }
        return true;
    }

    // Buffers of bytes already sent, used again: no allocation per piece relayed, and none
    // freed on another thread than the one that made it.
    std::shared_ptr<std::string> takeBuffer() {
        std::scoped_lock lock(mu_);
        if (spare_.empty()) {
            return std::make_shared<std::string>();
        }
        auto b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }
    void giveBack(const std::shared_ptr<std::string>& b) {
        std::scoped_lock lock(mu_);
        if (spare_.size() < kRelaySpareBuffers) {
            spare_.push_back(b);
        }
    }

    void sent(size_t n, bool ok) {
        queued_ -= n;
        if (!ok) {
            ctx_.cancel();
        }
        if ((!ok || queued_.load() < kRelayLowWater) && paused_.exchange(false)) {
            withTransfer([](ClientTransfer& t) { t.resume(); });
        }
    }

    template <typename F>
    void withTransfer(F f) {
        std::shared_ptr<ClientTransfer> t;
        {
            std::scoped_lock lock(mu_);
            t = transfer_;
        }
        if (t) {
            f(*t);
        }
    }

    void done(const Status& sent) {
        watched_ = Context::Subscription();
        stopped_ = Context::Subscription();
        finish(sent);
        if (finished_) {
            finished_();
        }
        std::scoped_lock lock(mu_);
        transfer_.reset();
    }

    void finish(const Status& sent) {
        if (state_ == RelayState::Shared) {
            return;
        }
        if (state_ == RelayState::Relaying || (state_ == RelayState::Over && !probe_)) {
            out_->end();
            return;
        }
        if (!gotHead_ || unfollowed_) {
            if (!gotHead_ && !sent && sent.error().code == ErrorCode::Forbidden) {
                answerText(*out_, 400, "bad stream url");
            } else {
                answerText(*out_, 502, "stream unreachable");
            }
            return;
        }
        if (state_ == RelayState::AwaitingBody) {
            decide({});  // an empty body
            if (state_ == RelayState::Shared) {
                return;
            }
            if (state_ == RelayState::Relaying || (state_ == RelayState::Over && !probe_)) {
                out_->end();
                return;
            }
        }
        if (probe_) {
            Headers h;
            h.set("Content-Type", "application/json");
            h.set("Cache-Control", "no-store");
            answerWhole(*out_, 200, std::move(h), "{\"type\":\"" + kind_ + "\"}\n", false);
            return;
        }
        // A playlist, read whole.
        std::string rewritten = rewriteM3U8(playlist_, base_);
        if (hooks_ && hooks_->playlist) {
            hooks_->playlist(requested_, base_, rewritten);
        }
        Headers h;
        h.set("X-Accel-Buffering", "no");
        h.set("Access-Control-Allow-Origin", "*");
        h.set("Content-Type", "application/vnd.apple.mpegurl");
        h.set("Cache-Control", "no-store");
        answerWhole(*out_, 200, std::move(h), std::move(rewritten), head_);
    }

    std::shared_ptr<ResponseStream> out_;
    const bool probe_;
    const bool head_;
    std::shared_ptr<IPTVRelayHooks> hooks_;
    std::function<void()> finished_;
    Context ctx_;  // cancelled to end the upstream transfer
    Context::Subscription watched_;
    Context::Subscription stopped_;
    UpstreamCount counted_;

    // The transfer's thread only.
    RelayState state_ = RelayState::AwaitingBody;
    bool gotHead_ = false;
    bool unfollowed_ = false;
    ClientResponseHead upstream_;
    std::string base_;
    std::string requested_;
    std::string kind_;
    std::string playlist_;  // head and playlist bytes of an "hls" answer

    std::atomic<size_t> queued_{0};  // bytes handed to the viewer, not yet sent
    std::atomic<bool> paused_{false};
    std::mutex mu_;
    std::shared_ptr<ClientTransfer> transfer_;         // guarded by mu_
    std::vector<std::shared_ptr<std::string>> spare_;  // guarded by mu_
};

}  // namespace

IPTVRelayCore::IPTVRelayCore()
    // Kept connections: 32 in all, closed after 90 s idle. (The connection library has no
    // per-host bound on idle connections.)
    : client_(HttpClient::Options{.pool = true,
                                  .cookies = true,
                                  .maxConnections = 32,
                                  .maxIdle = std::chrono::seconds(90)}) {
    metrics::describe(kUpstreamGauge, "gauge", "Upstream transfers of the stream proxy open now.");
    metrics::add(kUpstreamGauge, {}, 0);
}

IPTVRelayCore::~IPTVRelayCore() { stop(); }

void IPTVRelayCore::start(const ClientRequest& req, std::shared_ptr<ResponseStream> out, bool probe,
                          bool head, std::shared_ptr<IPTVRelayHooks> hooks,
                          std::function<void()> finished) const {
    auto relay = std::make_shared<Relay>(std::move(out), probe, head, std::move(hooks),
                                         std::move(finished), open_);
    relay->start(client_, stopping_, req);
}

void IPTVRelayCore::stop() const {
    endAll();
    // The transfers end within the transfer thread's next turns; a stop does not wait long.
    for (int i = 0; i < 300 && upstreamsOpen() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void IPTVRelayCore::relay(const ClientRequest& req, ResponseWriter& w, bool probe, bool head,
                          std::shared_ptr<IPTVRelayHooks> hooks) const {
    std::shared_ptr<BlockingStream> blocking;
    auto out = detachOrBlock(w, blocking);
    start(req, out, probe, head, std::move(hooks), nullptr);
    if (blocking) {
        blocking->wait(req.ctx);
    }
}
