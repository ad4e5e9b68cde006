#include "iptv/timeshift_route.h"

#include <fmt/core.h>

#include <atomic>
#include <memory>

#include "common/strings.h"
#include "http/client.h"
#include "http/handler.h"
#include "iptv/hls_follow.h"
#include "iptv/proxy.h"

namespace {

// A playlist past this is not one; a segment past this is refused.
constexpr size_t kMaxPlaylist = 1 << 20;
constexpr int64_t kMaxSegment = int64_t{64} << 20;

// Sends a window from a position on: a block at a time as the viewer takes it, then waits for
// the window to grow.
struct ShiftReader : std::enable_shared_from_this<ShiftReader> {
    ShiftReader(TimeShift& of, std::string address, std::shared_ptr<TimeShiftWindow> from,
                TimeShiftWindow::Position at, std::shared_ptr<ResponseStream> to)
        : shift(of),
          url(std::move(address)),
          window(std::move(from)),
          pos(at),
          out(std::move(to)) {}

    void pump() {
        if (gone) {
            return;
        }
        if (const int64_t now = timeShiftNowMs(); now - touched >= 5000) {
            touched = now;
            shift.watch(url);  // a viewer behind the live edge is still watching
        }
        auto block = std::make_shared<std::string>(kBlock, '\0');
        auto got = window->readNow(pos, block->data(), block->size());
        if (!got) {
            out->end();  // fell out of the window: the player asks again
            return;
        }
        if (*got == 0) {
            if (window->closed()) {
                out->end();
                return;
            }
            window->whenGrown([self = shared_from_this()] { self->pump(); });
            return;
        }
        block->resize(*got);
        const size_t length = block->size();
        out->write({SharedBytes{std::move(block), 0, length}},
                   [self = shared_from_this()](bool sent) {
                       if (sent) {
                           self->pump();
                       }
                   });
    }

    static constexpr size_t kBlock = 256 << 10;
    TimeShift& shift;
    const std::string url;
    const std::shared_ptr<TimeShiftWindow> window;
    TimeShiftWindow::Position pos;
    const std::shared_ptr<ResponseStream> out;
    std::atomic<bool> gone{false};
    int64_t touched = 0;
};

}  // namespace

bool serveTimeShift(TimeShift& shift, const Request& r, ResponseWriter& w) {
    const bool asksWindow = r.query("window") == "1";
    const std::string at = r.query("at");
    if (!asksWindow && at.empty()) {
        return false;
    }
    const std::string url = iptvCleanURL(r.query("u"));
    if (url.empty()) {
        return false;  // the proxy answers a missing address as it always has
    }
    if (asksWindow) {
        shift.watch(url);
        auto window = shift.window(url);
        w.header().set("Content-Type", "application/json");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(200);
        w.write(timeShiftSpanJSON(window ? window->span() : std::nullopt, timeShiftNowMs()));
        return true;
    }
    long long atSeconds = 0;
    if (!parseInt64(at, atSeconds) || atSeconds <= 0) {
        writeText(w, 400, "at must be a time in Unix seconds");
        return true;
    }
    shift.watch(url);
    auto window = shift.window(url);
    auto pos = window ? window->find(atSeconds * 1000) : std::nullopt;
    if (!pos) {
        writeText(w, 416, "This moment is not in the time-shift window");
        return true;
    }
    w.header().set("Content-Type", "video/mp2t");
    w.header().set("Cache-Control", "no-store");
    // A rewound viewer follows the stream for as long as it watches: the answer is detached
    // and sent as the window grows, holding no thread.
    std::shared_ptr<BlockingStream> blocking;
    auto out = detachOrBlock(w, blocking);
    auto reader = std::make_shared<ShiftReader>(shift, url, std::move(window), *pos, out);
    out->onClose([reader] { reader->gone = true; });
    out->start(200, Headers{});
    reader->pump();
    if (blocking) {
        blocking->wait(r.ctx);
    }
    return true;
}

TimeShift::Pull pullThroughProxy(std::string base) {
    auto client = std::make_shared<HttpClient>();
    return [client, base = std::move(base)](const std::string& url, const Context& ctx,
                                            const std::function<bool(std::string_view)>& bytes) {
        const std::string target = "/iptv/stream?u=" + queryEscape(url);
        ClientRequest req;
        req.url = base + target;
        req.ctx = ctx;
        req.headers.set("User-Agent", "Tarvix time-shift");
        req.connectTimeout = std::chrono::seconds(10);
        req.headerTimeout = std::chrono::seconds(30);
        int status = 0;
        bool playlist = false;
        std::string text;  // a playlist, kept whole (it is small)
        req.onHead = [&](const ClientResponseHead& head) {
            status = head.status;
            playlist = looksLikeHLS(head.headers.get("Content-Type"), "");
            return head.status == 200;
        };
        req.onBody = [&](std::string_view piece) {
            if (!playlist && text.empty() && looksLikeHLS("", piece)) {
                playlist = true;
            }
            if (playlist) {
                text.append(piece);
                return text.size() <= kMaxPlaylist;
            }
            return bytes(piece);
        };
        auto sent = client->send(req);
        if (!sent) {
            return Status(fail(sent.error()));
        }
        if (status != 200) {
            return Status(
                fail(ErrorCode::Unavailable, fmt::format("the channel answered {}", status)));
        }
        if (!playlist) {
            return Status{};
        }
        // An HLS channel: its segments, one after another, are the stream.
        HLSFetch fetch = [client, base](const std::string& path, const Context& c) {
            ClientRequest get;
            get.url = base + path;
            get.ctx = c;
            get.headers.set("User-Agent", "Tarvix time-shift");
            get.timeout = std::chrono::seconds(30);
            get.maxBodyBytes = kMaxSegment;
            auto got = client->send(get);
            if (!got) {
                return Result<std::string>(fail(got.error()));
            }
            if (got->status != 200) {
                return Result<std::string>(
                    fail(ErrorCode::Unavailable, fmt::format("answered {}", got->status)));
            }
            return Result<std::string>(std::move(got->body));
        };
        return followHLS(fetch, target, std::move(text), ctx, bytes);
    };
}
