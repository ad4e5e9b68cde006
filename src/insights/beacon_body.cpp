/*
 * Collects a beacon's POST body in memory, checking the method and the declared length before
 * reading anything.
 */
#include "insights/beacon_body.h"

#include "http/http_error.h"

Result<std::string> readBeaconBody(const Request& r, int64_t limit) {
    if (r.method != "POST") {
        return fail(ErrorCode::MethodNotAllowed, "method");
    }
    if (r.contentLength > limit) {
        return fail(ErrorCode::TooLarge, "too large");
    }
    // A body without a declared length is held to the same bound while it is read.
    std::string body;
    char buf[1024];
    while (true) {
        auto n = r.body->read(buf, sizeof buf);
        if (!n) {
            return isBodyTooLarge(n.error()) ? fail(ErrorCode::TooLarge, "too large")
                                             : fail(ErrorCode::Invalid, "bad json");
        }
        if (*n == 0) {
            return body;
        }
        body.append(buf, *n);
        // Checked after each append, so at most one 1024-byte chunk beyond the bound is held
        // before the refusal; exactly `limit` bytes still pass.
        if (static_cast<int64_t>(body.size()) > limit) {
            return fail(ErrorCode::TooLarge, "too large");
        }
    }
}
