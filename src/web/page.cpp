#include "web/page.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "app/app.h"
#include "app/modes.h"
#include "app/store_access.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/http_error.h"
#include "web/templates.h"
#include "web/theme.h"

namespace {

constexpr std::string_view kLogoPath = "/static/img/logo-full.png";

std::string firstElement(std::string_view list) {
    return std::string(trimSpace(list.substr(0, list.find(','))));
}

// Text fields that name one of a few fixed choices also show {{#Field_value}}, so a template
// can mark the active menu entry or the current theme without any comparison in the template.
template <class Record>
void bindChoices(PageDictionary& dict, const Record& p) {
    auto choice = [&](std::string_view field, const std::string& value) {
        if (!value.empty()) {
            dict.ShowSection(std::string(field) + "_" + value);
        }
    };
    choice("Active", p.Active);
    // TV screens (shelves, player) carry their own chrome, a rail for a remote, in place of the
    // site's header and footer.
    dict.ShowSection(p.Active == "tv" ? "TVChrome" : "SiteChrome");
    choice("Theme", p.Theme);
    choice("SiteTheme", p.SiteTheme);
    if constexpr (requires { p.GuideFor; }) {
        choice("GuideFor", p.GuideFor);
    }
}

// The shared layout and partials (kIncludedTemplates). The included templates read the page's
// own values.
void addLayout(PageDictionary& dict) {
    for (auto [marker, file] : kIncludedTemplates) {
        dict.AddIncludeDictionary(marker)->SetFilename(file);
    }
}

}  // namespace

std::vector<std::string> siteCategories() {
    return {kSiteCategories.begin(), kSiteCategories.end()};
}

std::string requestOrigin(const Request& r) {
    std::string scheme = firstElement(r.headers.get("X-Forwarded-Proto"));
    if (scheme.empty()) {
        // The server speaks plain HTTP only. Anything but a local address is assumed to be
        // reached through a TLS-terminating proxy that did not say so.
        scheme = startsWith(r.host, "localhost") || startsWith(r.host, "127.") ? "http" : "https";
    }
    std::string host = firstElement(r.headers.get("X-Forwarded-Host"));
    if (host.empty()) {
        host = r.host;
    }
    std::string origin = scheme + "://" + host;
    while (!origin.empty() && origin.back() == '/') {
        origin.pop_back();
    }
    return origin;
}

std::string defaultSEODesc() {
    if (cinemaMode()) {
        return "Tarvix Cinema is a TV player for your own library, legal live streams, IPTV "
               "playlists, games, and watch-together. Uploads encode to 720p H.264; NVIDIA GPUs "
               "use NVENC.";
    }
    return "Tarvix.TV is a self-hosted video player. 720p H.264 encode, NVIDIA NVENC when "
           "available. Run your library on Windows, Mac, Linux, or the web. Your disk or your S3.";
}

void applyDefaultSEO(page& p, const Request& r) {
    std::string origin = requestOrigin(r);
    if (p.Canonical.empty()) {
        // The query never belongs to the canonical address: ?theme=, ?sid= and sort orders
        // would otherwise split one page into many.
        p.Canonical = origin + (r.path.empty() ? std::string("/") : r.path);
    }
    if (p.OGImage.empty()) {
        p.OGImage = origin + std::string(kLogoPath);
    }
    if (trimSpace(p.Desc).empty()) {
        p.Desc = defaultSEODesc();
    }
    if (p.Robots.empty()) {
        bool privateTab =
            p.Active == "my" || p.Active == "admin" || p.Active == "login" || p.Active == "storage";
        p.Robots = privateTab ? "noindex,nofollow" : "index,follow";
    }
    if (p.JSONLD.empty()) {
        p.JSONLD.text = siteJSONLD(origin, p);
    }
}

namespace {

std::string buildSiteJSONLD(std::string_view origin, const page& p);

}  // namespace

std::string siteJSONLD(std::string_view origin, const page& p) {
    // The graph depends only on the origin and the description, which repeat from one request
    // to the next: remember a few recent ones instead of building the JSON for every page.
    static std::mutex mu;
    static std::unordered_map<std::string, std::string> recent;  // guarded by mu
    std::string key = std::string(origin) + '\n' + p.Desc;
    {
        std::scoped_lock lock(mu);
        if (auto it = recent.find(key); it != recent.end()) {
            return it->second;
        }
    }
    std::string graph = buildSiteJSONLD(origin, p);
    std::scoped_lock lock(mu);
    if (recent.size() >= 256) {
        recent.clear();
    }
    recent.emplace(std::move(key), graph);
    return graph;
}

namespace {

std::string buildSiteJSONLD(std::string_view origin, const page& p) {
    // nlohmann::json keeps object keys in a std::map, so they come out in byte order with the
    // "@" keys first, the order the structured-data checkers and older pages expect.
    using nlohmann::json;
    const std::string o(origin);
    const std::string logo = o + std::string(kLogoPath);
    try {
        json graph = json::array();
        graph.push_back(
            {{"@context", "https://schema.org"},
             {"@type", "Organization"},
             {"description", "Self-hosted video player and Cinema TV app. You keep the files."},
             {"logo", logo},
             {"name", "Tarvix.TV"}});
        graph.push_back({{"@context", "https://schema.org"},
                         {"@type", "WebSite"},
                         {"name", "Tarvix.TV"},
                         {"potentialAction",
                          {{"@type", "SearchAction"},
                           {"query-input", "required name=search_term_string"},
                           {"target", o + "/?q={search_term_string}"}}},
                         {"publisher", {{"@type", "Organization"}, {"name", "Tarvix.TV"}}},
                         {"url", o + "/"}});
        graph.push_back({{"@context", "https://schema.org"},
                         {"@type", "SoftwareApplication"},
                         {"applicationCategory", "MultimediaApplication"},
                         {"description", p.Desc},
                         {"image", logo},
                         {"name", "Tarvix Cinema"},
                         {"operatingSystem", "Windows, macOS, Linux, Smart TV, Web"},
                         {"url", o + "/"}});
        return scriptSafeJSON(graph.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const json::exception&) {
        return "[]";
    }
}

}  // namespace

namespace {

// The version shown in every page's footer. One set in the environment shows at once; one read
// from the VERSION files is read again at most once a second rather than with two stats a page.
std::string currentVersion(const Settings& settings) {
    if (!settings.appVersion.empty()) {
        return settings.appVersion;
    }
    static std::mutex mu;
    static std::string version;                          // guarded by mu
    static std::chrono::steady_clock::time_point until;  // guarded by mu
    auto now = std::chrono::steady_clock::now();
    std::scoped_lock lock(mu);
    if (now >= until) {
        version = appVersion(settings);
        until = now + std::chrono::seconds(1);
    }
    return version;
}

}  // namespace

std::string guideEdition(const Request& r) {
    std::string edition = toLower(trimSpace(r.query("for")));
    if (edition == "tv" || edition == "app" || edition == "guest") {
        return edition;
    }
    return cinemaMode() ? "tv" : "app";
}

page base(App& app, const Request& r, const Visitor& visitor, std::string title,
          std::string active) {
    page p;
    p.Title = std::move(title);
    p.Active = std::move(active);
    p.User = visitor.user;
    p.Categories = siteCategories();
    p.StoreLabel = storeLabel(app);
    p.SiteTheme = hostTheme();
    p.Theme = visitorTheme(r);
    if (p.Theme.empty()) {
        p.Theme = p.SiteTheme;
    }
    p.Cinema = cinemaMode();
    p.Operator = operatorMode();
    p.Desktop = desktopPlayer();
    p.IsAdmin = visitor.isAdmin;
    p.IsSuper = visitor.isSuper;
    p.Version = currentVersion(*app.settings());
    p.CinemaHost = cinemaHost(*app.settings());
    applyDefaultSEO(p, r);
    return p;
}

Result<std::string> renderPage(const TemplateSet& tpl, const std::string& name, const page& p) {
    PageDictionary dict;
    dict.SetMentioned(tpl.mentioned(name));
    bindRecord(dict, p);
    bindChoices(dict, p);
    addLayout(dict);
    return tpl.render(name, dict);
}

void render(ResponseWriter& w, App& app, const std::string& name, const page& p) {
    if (!app.tpl) {
        writeError(w, renderFailed());
        return;
    }
    auto html = renderPage(*app.tpl, name, p);
    if (!html) {
        logf("render {}: {}", name, html.error().message);
        writeError(w, renderFailed());
        return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Content-Length", std::to_string(html->size()));
    w.writeHeader(200);
    w.write(*html);
}
