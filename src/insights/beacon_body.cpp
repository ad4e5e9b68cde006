/*
 * Reads a beacon's POST body in pieces under a byte limit and answers the request itself on
 * failure, so a caller that gets nothing must return without writing.
 */
#include "insights/beacon_body.h"

std::optional<std::string> readBeaconBody(const Request& r, ResponseWriter& w, int64_t limit) {
    if (r.method != "POST") {
        writeText(w, 405, "method");
        return std::nullopt;
    }
    if (r.contentLength > limit) {
        writeText(w, 413, "too large");
        return std::nullopt;
    }
    // A body without a declared length is held to the same bound while it is read.
    std::string body;
    char buf[1024];
    while (true) {
        auto n = r.body->read(buf, sizeof buf);
        if (!n) {
            const bool tooLarge = isBodyTooLarge(n.error());
            writeText(w, tooLarge ? 413 : 400, tooLarge ? "too large" : "bad json");
            return std::nullopt;
        }
        if (*n == 0) {
            return body;
        }
        body.append(buf, *n);
        // Checked after each piece, so the string exceeds the limit by at most one buffer before
        // the request is refused.
        if (static_cast<int64_t>(body.size()) > limit) {
            writeText(w, 413, "too large");
            return std::nullopt;
        }
    }
}
