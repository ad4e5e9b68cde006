/*
 * Builds Request values for handler tests from a method, a target and a body, without a
 * connection. The body readers are owned by a process-wide list, so a Request may be copied or
 * outlive its maker.
 */
#include "support/recording_writer.h"

#include <memory>
#include <mutex>

#include "common/strings.h"

namespace {
// Keeps request bodies alive for the life of the test process; requests are made on many
// threads at once.
std::mutex bodiesMu;
std::vector<std::unique_ptr<StringBody>>& bodies() {
    static std::vector<std::unique_ptr<StringBody>> all;
    return all;
}
}  // namespace

Request makeRequest(std::string_view method, std::string_view target, std::string body) {
    Request r;
    r.method = std::string(method);
    r.target = std::string(target);
    std::string_view pathPart = target;
    // For "/a%20b?x=1" rawQuery is "x=1", path is "/a b" and rawPath is "/a%20b". rawPath is set
    // only when decoding changed something; a path that fails to decode is kept as written.
    if (auto q = target.find('?'); q != std::string_view::npos) {
        r.rawQuery = std::string(target.substr(q + 1));
        pathPart = target.substr(0, q);
    }
    std::string decoded;
    if (pathUnescape(pathPart, decoded)) {
        r.path = decoded;
        if (decoded != pathPart) {
            r.rawPath = std::string(pathPart);
        }
    } else {
        r.path = std::string(pathPart);
    }
    r.host = "example.test";
    r.headers.set("Host", r.host);
    r.remoteAddr = "192.0.2.1:4321";
    r.contentLength = static_cast<int64_t>(body.size());
    auto kept = std::make_unique<StringBody>(std::move(body));
    // Moving the unique_ptr into the list does not move the StringBody, so this pointer stays
    // valid.
    r.body = kept.get();
    std::scoped_lock lock(bodiesMu);
    bodies().push_back(std::move(kept));
    return r;
}
