#include "accounts/sessions.h"

#include <sodium.h>
#include <time.h>

#include <any>
#include <array>
#include <boost/url/parse.hpp>
#include <map>
#include <vector>

#include "accounts/devices.h"
#include "accounts/sodium_ready.h"
#include "app/app.h"
#include "app/modes.h"
#include "common/strings.h"
#include "http/cookie.h"
#include "http/handler.h"
#include "http/http_error.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "store/interfaces.h"

namespace {

// Parses a query the lenient way browsers' and most servers' form readers do: a pair that does
// not decode, or that holds a ';', is dropped instead of failing the whole query.
std::map<std::string, std::vector<std::string>> parseQueryLenient(std::string_view query) {
    std::multimap<std::string, std::string> pairs;
    (void)parseQueryInto(query, pairs);  // what fails to decode is left out, the rest kept
    std::map<std::string, std::vector<std::string>> out;
    for (auto& [key, value] : pairs) {
        out[key].push_back(std::move(value));
    }
    return out;
}

// Puts sid=token into a local target, replacing any sid there, with the query re-encoded in
// sorted key order (each key's values keep their order). A target that is not a valid URL
// reference is returned unchanged.
std::string withSid(const std::string& target, std::string_view token) {
    auto ref = boost::urls::parse_uri_reference(target);
    if (!ref) {
        return target;
    }
    auto params = ref->has_query() ? parseQueryLenient(ref->encoded_query())
                                   : std::map<std::string, std::vector<std::string>>{};
    params["sid"] = {std::string(token)};
    std::string query;
    for (const auto& [key, values] : params) {
        for (const std::string& value : values) {
            if (!query.empty()) {
                query.push_back('&');
            }
            query += queryEscape(key) + "=" + queryEscape(value);
        }
    }
    std::string out(ref->encoded_path());
    out += "?" + query;
    if (ref->has_fragment()) {
        out += "#" + std::string(ref->encoded_fragment());
    }
    return out;
}

}  // namespace

Result<std::string> newToken() {
    if (!sodiumReady()) {
        return fail(ErrorCode::Unavailable, "secure random source unavailable");
    }
    // randombytes_buf cannot return short or predictable output: if the kernel source fails
    // after start-up, libsodium aborts the process rather than return weak bytes.
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::array<char, 2 * 16 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    return std::string(hex.data(), 2 * bytes.size());
}

std::string sessionToken(const Request& r) {
    if (auto cookie = r.cookie(kSessionCookie); cookie && !cookie->empty()) {
        return *cookie;
    }
    if (std::string sid(trimSpace(r.query("sid"))); !sid.empty()) {
        return sid;
    }
    if (std::string sid(trimSpace(r.formValue("sid"))); !sid.empty()) {
        return sid;
    }
    return std::string(trimSpace(r.headers.get("X-Session")));
}

bool requestIsHTTPS(const Request& r) {
    return equalsFold(trimSpace(r.headers.get("X-Forwarded-Proto")), "https");
}

void setSessionCookie(ResponseWriter& w, const Request& r, std::string_view token) {
    if (cinemaMode()) {
        return;
    }
    Cookie c;
    c.name = std::string(kSessionCookie);
    c.value = std::string(token);
    c.path = "/";
    c.httpOnly = true;
    c.maxAge = token.empty() ? -1 : kSessionMaxAge;
    // SameSite=None keeps the session on cross-site visits, but browsers accept it only on a
    // Secure cookie, and a Secure cookie set over plain HTTP is dropped: so None only over HTTPS.
    if (requestIsHTTPS(r)) {
        c.secure = true;
        c.sameSite = SameSite::None;
    } else {
        c.sameSite = SameSite::Lax;
    }
    setCookie(w, c);
}

bool isLocalRedirect(std::string_view target) {
    if (target.empty() || target.front() != '/') {
        return false;
    }
    // "//host" and "/\host" are scheme-relative to browsers, which read "\" as "/".
    if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) {
        return false;
    }
    // Browsers drop tabs and line breaks from addresses ("/\t/host" becomes "//host"), and a
    // line break in a Location header would split the answer.
    for (unsigned char c : target) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    // The redirect resolves dot segments before sending, so "/./\host" would leave as "/\host".
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    std::string cleaned = cleanPath(path);
    return !(cleaned.size() > 1 && (cleaned[1] == '/' || cleaned[1] == '\\'));
}

std::string homeTarget(const Request& r, std::string_view token) {
    std::string next(trimSpace(r.formValue("next")));
    if (next.empty()) {
        next = std::string(trimSpace(r.query("next")));
    }
    if (!isLocalRedirect(next)) {
        next = "/";
    }
    // Only Cinema mode carries the session in the address (TV browsers get no cookie). Elsewhere
    // the cookie holds it, and a token in the address would leak through shared links, history
    // and bookmarks.
    if (!token.empty() && cinemaMode()) {
        next = withSid(next, token);
    }
    return next;
}

void redirectHome(ResponseWriter& w, const Request& r, std::string_view token) {
    redirect(w, r, homeTarget(r, token), 303);
}

namespace {

using Viewer = Result<std::optional<User>>;

Viewer findViewer(App& app, const Request& r) {
    std::string token = sessionToken(r);
    if (token.empty()) {
        return std::optional<User>();
    }
    auto name = app.sessions->get(token);
    if (!name) {
        return fail(name.error());
    }
    if (!*name) {
        return std::optional<User>();
    }
    auto user = app.users->get(**name);
    if (!user) {
        if (isNotFound(user.error())) {
            return std::optional<User>();
        }
        return fail(user.error());
    }
    app.sessions->touch(token, static_cast<int64_t>(::time(nullptr)),
                        deviceLabel(r.headers.get("User-Agent")));
    return std::optional<User>(*std::move(user));
}

}  // namespace

Result<std::optional<User>> lookupCurrentUser(App& app, const Request& r) {
    if (const auto* known = std::any_cast<Viewer>(&r.viewer)) {
        return *known;
    }
    Viewer found = findViewer(app, r);
    r.viewer = found;
    return found;
}

std::optional<User> currentUser(App& app, const Request& r) {
    auto found = lookupCurrentUser(app, r);
    return found ? *std::move(found) : std::nullopt;
}

bool sessionReadable(App& app, const Request& r, ResponseWriter& w) {
    auto found = lookupCurrentUser(app, r);
    if (!found) {
        answerError(r, w, readFailed(found.error()));
        return false;
    }
    return true;
}
