#include "web/theme.h"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/atomic_file.h"
#include "common/file_cache.h"
#include "common/settings_documents.h"
#include "common/strings.h"
#include "http/cookie.h"
#include "http/handler.h"
#include "http/http_error.h"
#include "web/page.h"

namespace {

// Serialises reads and writes of site-look.json, so a page never sees a half-written file from
// this process (the write itself is atomic against other readers too).
std::mutex& lookMutex() {
    static std::mutex mu;
    return mu;
}

std::string lookPath(std::string_view dataDir) { return std::string(dataDir) + "/site-look.json"; }

// Creates the data directory with mode 0755 (parents as needed); an existing one is kept as is.
Status makeDataDir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(ErrorCode::Unavailable, "mkdir " + dir + ": " + std::strerror(errno));
    }
    return {};
}

constexpr int kThemeCookieMaxAge = 365 * 24 * 60 * 60;

bool forwardedHTTPS(const Request& r) {
    // The server itself only speaks plain HTTP; HTTPS can only be a proxy in front of it.
    return equalsFold(r.headers.get("X-Forwarded-Proto"), "https");
}

// A query in canonical form: keys in byte order, values in their order, both query-escaped.
std::string encodeSortedQuery(const std::multimap<std::string, std::string>& values) {
    std::string out;
    for (const auto& [key, value] : values) {
        if (!out.empty()) {
            out += '&';
        }
        out += queryEscape(key);
        out += '=';
        out += queryEscape(value);
    }
    return out;
}

}  // namespace

std::string normalizeTheme(std::string_view text) {
    std::string name = toLower(trimSpace(text));
    // Names of looks from earlier releases, still found in old cookies, links and settings.
    static const std::map<std::string, std::string, std::less<>> kAliases = {
        {"cinema", "amber"}, {"nebula", "violet"}, {"glacier", "sky"}, {"dawn", "sky"}};
    if (auto it = kAliases.find(name); it != kAliases.end()) {
        return it->second;
    }
    for (std::string_view theme : kThemes) {
        if (name == theme) {
            return name;
        }
    }
    return {};
}

std::string hostTheme(std::string_view dataDir) {
    std::string text;
    {
        std::scoped_lock lock(lookMutex());
        std::optional<std::string> content;
        if (auto shared = sharedSettings()) {
            if (auto stored = shared->read(settingsDocumentName(lookPath(dataDir)))) {
                content = std::move(*stored);
            }
        } else {
            content = readFileCached(lookPath(dataDir));
        }
        if (!content) {
            return std::string(kDefaultTheme);
        }
        text = std::move(*content);
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return std::string(kDefaultTheme);
    }
    // Keys match in any letter case and the last match wins, as the file's other readers (and
    // hand edits) expect of a JSON settings file.
    std::string stored;
    for (const auto& [key, value] : doc.items()) {
        if (!equalsFold(key, "theme")) {
            continue;
        }
        if (value.is_string()) {
            stored = value.get<std::string>();
        } else if (!value.is_null()) {
            return std::string(kDefaultTheme);
        }
    }
    std::string theme = normalizeTheme(stored);
    return theme.empty() ? std::string(kDefaultTheme) : theme;
}

Status saveHostTheme(std::string_view text, std::string_view dataDir) {
    std::string theme = normalizeTheme(text);
    if (theme.empty()) {
        theme = kDefaultTheme;
    }
    std::scoped_lock lock(lookMutex());
    // The theme is always one of the fixed names, so no JSON escaping is needed.
    std::string doc = "{\n  \"theme\": \"" + theme + "\"\n}";
    if (auto shared = sharedSettings()) {
        return shared->write(settingsDocumentName(lookPath(dataDir)), doc);
    }
    if (Status made = makeDataDir(std::string(dataDir)); !made) {
        return made;
    }
    return writeFileAtomic(lookPath(dataDir), doc, 0644);
}

std::string visitorTheme(const Request& r) {
    for (const char* key : {"theme", "t"}) {
        std::string theme = normalizeTheme(r.query(key));
        if (!theme.empty()) {
            return theme;
        }
    }
    if (auto cookie = r.cookie("theme")) {
        return normalizeTheme(*cookie);
    }
    return {};
}

std::string themeFrom(const Request& r, std::string_view dataDir) {
    std::string theme = visitorTheme(r);
    return theme.empty() ? hostTheme(dataDir) : theme;
}

void setThemeCookie(ResponseWriter& w, const Request& r, std::string_view theme) {
    Cookie c;
    c.name = "theme";
    c.value = std::string(theme);
    c.path = "/";
    c.maxAge = kThemeCookieMaxAge;
    c.sameSite = SameSite::Lax;
    if (forwardedHTTPS(r)) {
        c.secure = true;
        c.sameSite = SameSite::None;
    }
    setCookie(w, c);
}

void handleTheme(const Request& r, ResponseWriter& w, std::string_view dataDir) {
    std::string theme = normalizeTheme(r.query("t"));
    if (theme.empty()) {
        theme = hostTheme(dataDir);
    }
    setThemeCookie(w, r, theme);

    std::string back = r.headers.get("Referer");
    if (back.empty()) {
        back = "/";
    }
    auto parsed = boost::urls::parse_uri_reference(back);
    if (!parsed) {
        redirect(w, r, "/?theme=" + theme, 303);
        return;
    }
    boost::urls::url target(*parsed);
    std::multimap<std::string, std::string> query;
    // Pairs that do not decode are dropped, as a browser-made query rarely has any.
    (void)parseQueryInto(std::string_view(target.encoded_query()), query);
    query.erase("theme");
    query.emplace("theme", theme);
    // A sign-in carried in the address (TV browsers have no cookies) must survive the switch.
    if (std::string sid = r.query("sid"); !sid.empty()) {
        query.erase("sid");
        query.emplace("sid", sid);
    }
    target.set_encoded_query(encodeSortedQuery(query));
    redirect(w, r, std::string_view(target.buffer()), 303);
}

Status handleAdminLook(const Request& r, ResponseWriter& w, const Visitor& visitor,
                       std::string_view dataDir) {
    if (!visitor.user) {
        return fail(signInNeeded());
    }
    if (!visitor.isSuper) {
        return fail(ErrorCode::Forbidden, "Super user only");
    }
    if (r.method != "POST") {
        redirect(w, r, "/admin", 303);
        return {};
    }
    std::string theme = normalizeTheme(r.formValue("theme"));
    if (theme.empty()) {
        theme = kDefaultTheme;
    }
    if (!saveHostTheme(theme, dataDir)) {
        redirect(w, r, "/admin?err=" + queryEscape("Could not save look"), 303);
        return {};
    }
    setThemeCookie(w, r, theme);
    redirect(w, r,
             "/admin?ok=" + queryEscape("Default look saved. Visitors start on " + theme + "."),
             303);
    return {};
}
