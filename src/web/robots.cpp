/*
 * Answers crawlers with a plain-text crawl policy and an XML sitemap, both using the origin that
 * requestOrigin works out from the request. The policy ends by pointing at the sitemap under that
 * same origin. The sitemap lists fixed pages first, then one link per site category, then titles
 * from the media store that the caller's isPublic accepts. No result is kept here, so each sitemap
 * request reads the store again.
 */
#include "web/robots.h"

#include "common/strings.h"
#include "web/page.h"

namespace {

// Only loc is escaped, so changefreq and priority must already be valid XML text.
void appendURL(std::string& out, const std::string& loc, std::string_view changefreq,
               std::string_view priority) {
    out += "\n  <url>\n    <loc>";
    out += xmlEscape(loc);
    out += "</loc>\n    <changefreq>";
    out += changefreq;
    out += "</changefreq>\n    <priority>";
    out += priority;
    out += "</priority>\n  </url>";
}

}  // namespace

void handleRobots(const Request& r, ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(200);
    w.write(
        "User-agent: *\n"
        "Allow: /\n"
        "Disallow: /admin\n"
        "Disallow: /admin/\n"
        "Disallow: /login\n"
        "Disallow: /register\n"
        "Disallow: /my\n"
        "Disallow: /my/\n"
        "Disallow: /upload\n"
        "Disallow: /storage\n"
        "Disallow: /api/\n"
        "Disallow: /ws/\n"
        "Disallow: /bg\n"
        "Sitemap: " +
        requestOrigin(r) + "/sitemap.xml\n");
}

std::string sitemapXML(std::string_view origin, const MediaStore& media,
                       const VideoPublicFn& isPublic) {
    const std::string o(origin);
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
    static constexpr struct {
        std::string_view path, changefreq, priority;
    } kFixed[] = {
        {"/", "daily", "1.0"},
        {"/guide", "weekly", "0.9"},
        {"/?sort=recent", "daily", "0.8"},
        {"/iptv", "weekly", "0.7"},
        {"/live", "weekly", "0.6"},
        {"/games", "weekly", "0.6"},
        {"/slideshows", "weekly", "0.5"},
        {"/party", "weekly", "0.5"},
    };
    for (const auto& e : kFixed) {
        appendURL(out, o + std::string(e.path), e.changefreq, e.priority);
    }
    for (std::string_view category : kSiteCategories) {
        appendURL(out, o + "/?cat=" + queryEscape(category), "weekly", "0.5");
    }
    // Read a page at a time, from where the last ended, until enough public titles are in:
    // the library may be far larger than the sitemap.
    MediaQuery recent;
    recent.Sort = "recent";
    recent.Limit = kSitemapMaxTitles;
    size_t listed = 0;
    while (listed < kSitemapMaxTitles) {
        auto titles = media.list(recent);
        // A failed read ends the list like an empty one, so the sitemap still goes out with the
        // entries gathered so far.
        if (!titles || titles->empty()) {
            break;
        }
        for (const Video& v : *titles) {
            // The limit is tested again per title because earlier batches may have left fewer
            // places than this one can fill.
            if (listed < kSitemapMaxTitles && isPublic(v)) {
                appendURL(out, o + "/watch/" + v.ID, "weekly", "0.6");
                ++listed;
            }
        }
        if (titles->size() < recent.Limit) {
            break;
        }
        // The cursor comes from the last title read, public or not, so skipped titles are not read
        // again.
        recent.After = recent.cursorAt(titles->back());
    }
    out += "\n</urlset>";
    return out;
}

void handleSitemap(const Request& r, ResponseWriter& w, const MediaStore& media,
                   const VideoPublicFn& isPublic) {
    std::string body = sitemapXML(requestOrigin(r), media, isPublic);
    w.header().set("Content-Type", "application/xml; charset=utf-8");
    w.writeHeader(200);
    w.write(body);
}
