#include "iptv/timeshift_route.h"

#include <fmt/core.h>

#include <memory>

#include "common/strings.h"
#include "http/client.h"
#include "http/handler.h"
#include "iptv/proxy.h"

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
    markLongLived();  // a rewound viewer follows the stream for as long as it watches
    w.header().set("Content-Type", "video/mp2t");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    std::string buf(64 << 10, '\0');
    while (!r.ctx.cancelled()) {
        auto got = window->read(*pos, buf.data(), buf.size(), r.ctx);
        if (!got || *got == 0 || !w.write(std::string_view(buf.data(), *got))) {
            break;
        }
        w.flush();
        shift.watch(url);  // a viewer behind the live edge is still watching
    }
    return true;
}

TimeShift::Pull pullThroughProxy(std::string base) {
    auto client = std::make_shared<HttpClient>();
    return [client, base = std::move(base)](const std::string& url, const Context& ctx,
                                            const std::function<bool(std::string_view)>& bytes) {
        ClientRequest req;
        req.url = base + "/iptv/stream?u=" + queryEscape(url);
        req.ctx = ctx;
        req.headers.set("User-Agent", "Tarvix time-shift");
        req.connectTimeout = std::chrono::seconds(10);
        req.headerTimeout = std::chrono::seconds(30);
        int status = 0;
        req.onHead = [&](const ClientResponseHead& head) {
            status = head.status;
            return head.status == 200;
        };
        req.onBody = [&](std::string_view piece) { return bytes(piece); };
        auto sent = client->send(req);
        if (!sent) {
            return Status(fail(sent.error()));
        }
        if (status != 200) {
            return Status(
                fail(ErrorCode::Unavailable, fmt::format("the channel answered {}", status)));
        }
        return Status{};
    };
}
