/*
 * Answers the health and metrics addresses and measures the other requests. withOpsRoutes wraps
 * the application's handler: the two operational paths are answered before it and are not counted,
 * and the rest run through a writer that remembers the status code. The health check reports the
 * first failing part, while the metrics page is limited to a bearer token or a loopback client.
 */
#include "admin/ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "accounts/bot.h"
#include "app/app.h"
#include "common/client_address.h"
#include "common/health_checks.h"
#include "common/metrics.h"
#include "common/strings.h"
#include "http/http_error.h"
#include "http/response.h"
#include "insights/traffic.h"
#include "storage/object_store.h"
#include "store/document_store.h"

namespace {

void describeFamilies() {
    // The static initialiser runs once even with concurrent callers, so both withOpsRoutes and
    // handleMetrics can call this freely.
    static bool done = [] {
        metrics::describe("tarvix_http_requests_total", "counter",
                          "HTTP requests answered, by route class and status code.");
        metrics::describe("tarvix_http_request_duration_seconds", "histogram",
                          "Time from the request head to the handler's return, by route class.");
        metrics::describe("tarvix_http_open_connections", "gauge", "Open client connections.");
        metrics::describe("tarvix_websocket_members", "gauge", "Open WebSocket connections.");
        metrics::describe("tarvix_store_write_seconds", "histogram",
                          "Time to write the document store file.");
        metrics::describe("tarvix_store_write_failures_total", "counter",
                          "Document store writes that failed.");
        // Adding zero gives these families a value before their first event.
        metrics::add("tarvix_http_open_connections", {}, 0);
        metrics::add("tarvix_websocket_members", {}, 0);
        metrics::inc("tarvix_store_write_failures_total", {}, 0);
        return true;
    }();
    (void)done;
}

// Whether a file can be created, written and removed in dir.
Status probeFolder(const std::string& dir) {
    std::string path = (dir.empty() ? std::string(".") : dir) + "/.healthz-probe";
    // O_TRUNC lets a probe file left by an interrupted check be reused instead of failing the next
    // one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(ErrorCode::Unavailable, std::strerror(errno));
    bool ok = ::write(fd, "ok", 2) == 2;
    // Saved at once, because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    if (!ok)
        return fail(ErrorCode::Unavailable, std::strerror(err));
    return {};
}

// "data/store.json" gives "data"; a bare "store.json" gives ".", the working directory.
std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

// Maps a path to one of seven fixed labels, so the number of metric series does not grow with the
// addresses requested. Prefixes include the closing slash: "/admin/review" is "admin", but
// "/administrator" is "page".
std::string routeClass(std::string_view path) {
    if (startsWith(path, "/static/"))
        return "static";
    if (startsWith(path, "/media/") || startsWith(path, "/livehls/") ||
        startsWith(path, "/import/"))
        return "media";
    if (startsWith(path, "/api/"))
        return "api";
    if (startsWith(path, "/ws/"))
        return "ws";
    if (path == "/admin" || startsWith(path, "/admin/"))
        return "admin";
    if (path == "/metrics" || path == "/healthz")
        return "ops";
    return "page";
}

Status handleHealthz(App& app, const Request& r, ResponseWriter& w) {
    (void)r;
    // Probes by really writing, since a full or read-only disk can still be read. Without a
    // document store file this step is skipped.
    if (app.db) {
        if (auto s = probeFolder(folderOf(app.db->path())); !s) {
            return fail(ErrorCode::Unavailable, "store: " + s.error().message);
        }
    }
    if (auto store = objects(app)) {
        // Writes under the same name on every check, so repeated probes do not pile up objects.
        BytesBody probe("ok");
        if (auto put = store->Put(r.ctx, "healthz-probe", probe); !put) {
            return fail(ErrorCode::Unavailable, "objects: " + put.error().message);
        }
    }
    if (auto failing = app.health ? app.health->failing() : std::nullopt) {
        return fail(ErrorCode::Unavailable, *failing);
    }
    writeText(w, 200, "ok");
    return {};
}

Status handleMetrics(const Settings& settings, const Request& r, ResponseWriter& w) {
    bool allowed = false;
    const std::string& token = settings.metricsToken;
    std::string auth = r.headers.get("Authorization");
    if (!token.empty() && startsWith(auth, "Bearer ") &&
        std::string_view(auth).substr(7) == token) {
        allowed = true;
    }
    // The address is looked at only when the token did not match; with no token configured it is
    // the only way in.
    if (!allowed) {
        auto addr = parseIPAddress(clientIP(r, settings));
        static const auto v4 = *parseIPRange("127.0.0.0/8");
        static const auto v6 = *parseIPRange("::1");
        allowed = addr && (v4.contains(*addr) || v6.contains(*addr));
    }
    if (!allowed) {
        // Refused clients get the same error as for a page that does not exist.
        return fail(pageNotFound());
    }
    describeFamilies();
    w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write(metrics::exposition());
    return {};
}

Handler withOpsRoutes(App& app, Handler next) {
    describeFamilies();
    // app is captured by reference and must outlive the returned handler; next is moved in and
    // owned by it.
    return [&app, next = std::move(next)](const Request& r, ResponseWriter& w) {
        // The one snapshot of the settings this request works on, whatever changes meanwhile.
        const SettingsPin pin(*app.liveSettings);
        if (r.path == "/healthz") {
            answerStatus(r, w, handleHealthz(app, r, w));
            return;
        }
        if (r.path == "/metrics") {
            answerStatus(r, w, handleMetrics(*app.settings(), r, w));
            return;
        }
        std::string cls = routeClass(r.path);
        // Stands between next and w so that the status code can be read once the handler is done.
        statusWriter sw(w);
        auto start = std::chrono::steady_clock::now();
        // Counts the request and its duration together, so both families cover the same requests.
        auto record = [&](int code) {
            double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            metrics::inc("tarvix_http_requests_total",
                         {{"route", cls}, {"code", std::to_string(code)}});
            metrics::observe("tarvix_http_request_duration_seconds", {{"route", cls}}, secs);
        };
        try {
            next(r, sw);
        } catch (...) {
            // If the head was already sent, the code in it is counted; otherwise the failure
            // counts as 500.
            record(sw.wroteHeader() ? sw.code() : 500);
            // Passed on after counting, so answering the error stays with the caller.
            throw;
        }
        record(sw.code());
    };
}
