/*
 * Checks the robots.txt and sitemap answers: their exact text, which titles are listed and in what
 * order, and what is left when the library cannot be read. ListedLibrary is an in-memory store
 * that filters, sorts and pages titles and records how much each list() call asked for. The
 * sitemap code gets it together with publicTitle, a second and stricter visibility rule, so a
 * title has to pass both. locs() then pulls the addresses out of the XML for comparison.
 */
#include "web/robots.h"

#include <gtest/gtest.h>

#include "support/recording_writer.h"
#include "web_fixture.h"

namespace {

// A library held in a vector, listing as the real store does for sort "recent": newest first
// (ties by id), pending and private titles left out (by their exact lower-cased status), from
// a place on and up to a limit.
class ListedLibrary : public MediaStore {
public:
    // With broken set, list() fails on each call; the other methods answer as before.
    explicit ListedLibrary(std::vector<Video> titles, bool broken = false)
        : titles_(std::move(titles)), broken_(broken) {}
    Status bumpViews(const std::string&) override { return {}; }
    Status remove(const std::string&) override { return {}; }
    Result<Video> get(const std::string&) const override {
        return fail(ErrorCode::NotFound, "not found");
    }
    Status save(const Video&) override { return {}; }
    Result<std::vector<Video>> list(const MediaQuery& q) const override {
        if (broken_) {
            return fail(ErrorCode::Unavailable, "store unreadable");
        }
        // Only the "recent" order is implemented here, so a query for another sort is reported as
        // a failure instead of getting wrongly ordered titles.
        EXPECT_EQ(q.Sort, "recent");
        std::vector<Video> out;
        for (const Video& v : titles_) {
            // The status is lower-cased but not trimmed, so "Pending " with a trailing space stays
            // in the list and is left to publicTitle.
            std::string s = toLowerCopy(v.Status);
            if (s != "pending" && s != "private") {
                out.push_back(v);
            }
        }
        // Newest first, then by ascending ID. The tie rule gives titles with the same time a fixed
        // order, which the place in After relies on.
        std::sort(out.begin(), out.end(), [](const Video& a, const Video& b) {
            return a.Created != b.Created ? a.Created > b.Created : a.ID < b.ID;
        });
        if (q.After) {
            // Drops all that comes before the place in this order, and the place itself. With Key
            // 1050 and ID "v50", v51 (1051) and v50 go, and v49 is next. Comparing the ID on equal
            // times keeps titles that share a time from being skipped or repeated.
            std::erase_if(out, [&](const Video& v) {
                return v.Created > q.After->Key ||
                       (v.Created == q.After->Key && v.ID <= q.After->ID);
            });
        }
        asked.push_back(q.Limit);
        // A limit of 0 means no limit.
        if (q.Limit > 0 && out.size() > q.Limit) {
            out.resize(q.Limit);
        }
        return out;
    }
    Result<TitleCounts> count() const override { return TitleCounts{}; }
    Result<CatalogGaps> catalogGaps() const override { return CatalogGaps{}; }
    Result<LibraryTotals> totals() const override { return LibraryTotals{}; }
    Result<std::vector<std::int64_t>> countCreated(
        const std::vector<std::int64_t>& bounds) const override {
        // N bounds enclose N - 1 ranges. The size is tested first because it is unsigned: 0 - 1
        // would wrap to a huge count.
        return std::vector<std::int64_t>(bounds.size() > 1 ? bounds.size() - 1 : 0, 0);
    }
    Result<std::optional<TitleNeighbours>> neighbours(const std::string&) const override {
        return std::nullopt;
    }

    // Mutable because list() is const and still has to record the call.
    mutable std::vector<std::size_t> asked;  // the Limit of each list() call

private:
    static std::string toLowerCopy(std::string s) {
        for (char& c : s) {
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // values, which bytes above 127 have where char is signed.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    }
    std::vector<Video> titles_;
    bool broken_;
};

// The accounts layer's rule: "pending" and "private", trimmed and in any case, are not public.
bool publicTitle(const Video& v) {
    std::string s = v.Status;
    // A status of blanks only is erased completely here. The next line then computes npos + 1,
    // which is 0, and erases nothing more, so such a title counts as public.
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s != "pending" && s != "private";
}

std::vector<std::string> locs(const std::string& xml) {
    std::vector<std::string> out;
    // Five is the length of "<loc>": the address starts that far in, and the search resumes from
    // there. Each opening tag is taken to have its closing tag, and entities are returned still
    // escaped.
    for (size_t at = 0; (at = xml.find("<loc>", at)) != std::string::npos; at += 5) {
        out.push_back(xml.substr(at + 5, xml.find("</loc>", at) - at - 5));
    }
    return out;
}

TEST(Robots, ExactBodyWithTheSitemapOfTheRequestOrigin) {
    struct Case {
        std::string host;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string sitemap;
    } cases[] = {
        {"localhost:8080", {}, "http://localhost:8080/sitemap.xml"},
        {"internal:8080", {{"X-Forwarded-Host", "tv.example"}}, "https://tv.example/sitemap.xml"},
        {"localhost:8080",
         {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "tv.example"}},
         "https://tv.example/sitemap.xml"},
    };
    for (const auto& c : cases) {
        // Both methods must give the same answer.
        for (const char* method : {"GET", "POST"}) {
            Request r = makeRequest(method, "/robots.txt");
            r.host = c.host;
            for (const auto& [k, v] : c.headers) {
                r.headers.set(k, v);
            }
            RecordingWriter w;
            handleRobots(r, w);
            EXPECT_EQ(w.status(), 200);
            EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
            // The whole body is compared, so the order of the rules and the final newline count
            // too.
            EXPECT_EQ(w.body(),
                      "User-agent: *\nAllow: /\nDisallow: /admin\nDisallow: /admin/\n"
                      "Disallow: /login\nDisallow: /register\nDisallow: /my\nDisallow: /my/\n"
                      "Disallow: /upload\nDisallow: /storage\nDisallow: /api/\nDisallow: /ws/\n"
                      "Disallow: /bg\nSitemap: " +
                          c.sitemap + "\n");
        }
    }
}

TEST(Sitemap, AnEmptyLibraryListsTheFixedAndCategoryPages) {
    Request r = makeRequest("GET", "/sitemap.xml");
    r.host = "localhost:8080";
    RecordingWriter w;
    handleSitemap(r, w, ListedLibrary({}), publicTitle);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/xml; charset=utf-8");
    const std::string o = "http://localhost:8080";
    // Eight fixed pages and seven categories make 15 addresses, the number the tests below count
    // on. The space in "Open Source" is written as + in the query.
    EXPECT_EQ(locs(w.body()),
              (std::vector<std::string>{
                  o + "/", o + "/guide", o + "/?sort=recent", o + "/iptv", o + "/live",
                  o + "/games", o + "/slideshows", o + "/party", o + "/?cat=Animation",
                  o + "/?cat=Trailers", o + "/?cat=Documentary", o + "/?cat=Shorts",
                  o + "/?cat=Music", o + "/?cat=Science", o + "/?cat=Open+Source"}));
    EXPECT_TRUE(w.body().starts_with(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
        "  <url>\n    <loc>http://localhost:8080/</loc>\n    <changefreq>daily</changefreq>\n"
        "    <priority>1.0</priority>\n  </url>\n  <url>\n"))
        << w.body();
    // The text ends right after the closing tag, with no newline.
    EXPECT_TRUE(w.body().ends_with(
        "    <loc>http://localhost:8080/?cat=Open+Source</loc>\n"
        "    <changefreq>weekly</changefreq>\n    <priority>0.5</priority>\n  </url>\n"
        "</urlset>"));
}

TEST(Sitemap, ListsTheNewestFourHundredPublicTitles) {
    std::vector<Video> titles;
    // Times run from 1000 to 1449, so v449 is the newest.
    for (int i = 0; i < 450; ++i) {
        Video v;
        v.ID = "v" + std::to_string(i);
        v.Created = 1000 + i;
        titles.push_back(v);
    }
    Video pending;
    pending.ID = "pending1";
    pending.Status = "Pending ";  // passes the store's filter, not the visibility rule
    // Newer than all the public titles, so it would be listed first if the visibility rule let it
    // through.
    pending.Created = 99999;
    titles.push_back(pending);
    Video hidden;
    hidden.ID = "private1";
    hidden.Status = "private";
    hidden.Created = 99998;
    titles.push_back(hidden);

    ListedLibrary library(titles);
    auto all = locs(sitemapXML("https://tv.example", library, publicTitle));
    // The hidden title takes a place in what the store returns, so one read of 400 gives at most
    // 399 public titles. Reaching the full 400 takes another read from a later place.
    ASSERT_EQ(all.size(), 15u + 400u);
    // Read a part at a time: never the whole library at once.
    ASSERT_FALSE(library.asked.empty());
    for (std::size_t limit : library.asked) {
        // Zero would ask for the whole library, so it is excluded along with limits over 400.
        EXPECT_GT(limit, 0u);
        EXPECT_LE(limit, 400u);
    }
    // Index 15 is the first address after the fixed ones. Counting 400 titles down from v449 ends
    // at v50, since 449 - 399 = 50.
    EXPECT_EQ(all[15], "https://tv.example/watch/v449");
    EXPECT_EQ(all.back(), "https://tv.example/watch/v50");
    for (const auto& loc : all) {
        EXPECT_EQ(loc.find("pending1"), std::string::npos);
        EXPECT_EQ(loc.find("private1"), std::string::npos);
    }
}

TEST(Sitemap, EscapesTextAndSurvivesAnUnreadableLibrary) {
    Video odd;
    // The three characters that XML text needs escaped are all in this ID.
    odd.ID = "a&b<c>";
    std::string xml = sitemapXML("https://tv.example", ListedLibrary({odd}), publicTitle);
    EXPECT_NE(xml.find("<loc>https://tv.example/watch/a&amp;b&lt;c&gt;</loc>"), std::string::npos);

    auto fixedOnly =
        locs(sitemapXML("https://tv.example", ListedLibrary({odd}, true), publicTitle));
    // A failed list() does not fail the sitemap: the fixed and category pages are still written,
    // and the titles are left out.
    EXPECT_EQ(fixedOnly.size(), 15u);
}

}  // namespace
