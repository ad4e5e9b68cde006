// Lists of a large library in the embedded store, over real HTTP against the real binary: the
// home page and its searches in parts of 200 with a "More" link, the TV screen in parts, the TV
// player's neighbours at the ends of the order, the dashboard's title table 100 rows at a time
// with its search, and the sitemap's newest titles. Each walk of "More" links must meet every
// title exactly once, in the order the whole list has.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/strings.h"
#include "support/page_markup.h"
#include "support/test_server.h"

namespace {

using nlohmann::json;

constexpr int kTitles = 450;

struct Title {
    std::string id;
    long long created = 0;
    long long views = 0;
    std::string category;
    std::string shelf;
    std::string status;
};

// Three titles share each time and views repeat, so that ties (broken by id) meet page ends; one
// in 5 is on the series shelf, a few are private or pending.
std::vector<Title> library() {
    std::vector<Title> out;
    for (int i = 0; i < kTitles; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "t%03d", i);
        Title t{id, 1000 + i / 3, (i * 7) % 50, i % 2 ? "City" : "Nature", i % 5 ? "" : "series",
                ""};
        if (i % 41 == 7) {
            t.status = i % 2 ? "private" : "Pending";
        }
        out.push_back(t);
    }
    return out;
}

std::string storeJSON() {
    json doc = {
        {"users", {{"boss", {{"username", "boss"}, {"password", "pw-boss"}, {"role", "admin"}}}}},
        {"videos", json::object()}};
    for (const Title& t : library()) {
        doc["videos"][t.id] = {{"id", t.id},
                               {"title", "Film " + t.id},
                               {"description", ""},
                               {"channel", ""},
                               {"category", t.category},
                               {"duration", "1:00"},
                               {"views", t.views},
                               {"thumb", ""},
                               {"src", "/media/encoded/" + t.id + "/720.mp4"},
                               {"shelf", t.shelf},
                               {"status", t.status},
                               {"created", t.created}};
    }
    return doc.dump();
}

// The ids of the titles that pass, in the order a whole list has: by key, larger first, ties
// in id order.
template <class Pass, class Key>
std::vector<std::string> ordered(Pass pass, Key key) {
    std::vector<Title> kept;
    for (const Title& t : library()) {
        if (pass(t)) {
            kept.push_back(t);
        }
    }
    std::sort(kept.begin(), kept.end(), [&](const Title& a, const Title& b) {
        return key(a) != key(b) ? key(a) > key(b) : a.id < b.id;
    });
    std::vector<std::string> ids;
    for (const Title& t : kept) {
        ids.push_back(t.id);
    }
    return ids;
}

bool listed(const Title& t) { return t.status.empty(); }
long long newest(const Title& t) { return t.created; }

// The first group of each match.
std::vector<std::string> all(const std::string& html, const std::string& pattern) {
    std::vector<std::string> out;
    for (const auto& m : page_markup::matches(html, pattern)) {
        out.push_back(m[1]);
    }
    return out;
}

std::vector<std::string> cards(const std::string& html) {
    return all(html, R"re(<a class="card" data-id="([^"]*)")re");
}

// The address of the "More" link, unescaped; "" when there is none.
std::string more(const std::string& html) {
    auto links = all(html, R"re(<a class="more[^"]*" rel="next" href="([^"]*)")re");
    if (links.empty()) {
        return "";
    }
    std::string href = links[0];
    for (std::size_t at; (at = href.find("&amp;")) != std::string::npos;) {
        href.replace(at, 5, "&");
    }
    return href;
}

class Paging : public ServerSuite<Paging> {
public:
    static ServerSetup setup() {
        ServerSetup setup;
        setup.files = {{"data/store.json", storeJSON()}};
        return setup;
    }

protected:
    // Follows "More" from target; every page's cards in turn, and how many cards each page had.
    static std::vector<std::string> walk(const std::string& target, std::vector<std::size_t>& sizes,
                                         const std::vector<std::string>& headers = {}) {
        std::vector<std::string> seen;
        std::string next = target;
        for (int pages = 0; !next.empty() && pages < 20; ++pages) {
            HttpReply r = server().get(next, headers);
            EXPECT_EQ(r.status, 200) << next;
            auto ids = cards(r.body);
            sizes.push_back(ids.size());
            seen.insert(seen.end(), ids.begin(), ids.end());
            next = more(r.body);
        }
        return seen;
    }
};

TEST_F(Paging, HomeAndItsListingsComeInPartsOf200) {
    auto views = [](const Title& t) { return t.views; };
    struct Case {
        std::string target;
        std::vector<std::string> want;
        std::string second;  // the first page's "More" link
    } cases[] = {
        {"/", ordered(listed, newest), "/?from=200"},
        {"/?sort=trending", ordered(listed, views), "/?sort=trending&from=200"},
        {"/?cat=nature",
         ordered([](const Title& t) { return listed(t) && t.category == "Nature"; }, newest),
         "/?cat=nature&from=200"},
        {"/?q=film%20t1",
         ordered([](const Title& t) { return listed(t) && startsWith(t.id, "t1"); }, newest), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply first = server().get(c.target);
        ASSERT_EQ(first.status, 200);
        // The next part is reached by the place of this part's last title.
        if (c.second.empty()) {
            EXPECT_EQ(more(first.body), "");
        } else {
            EXPECT_TRUE(startsWith(more(first.body), c.second + "&after=")) << more(first.body);
        }
        std::vector<std::size_t> sizes;
        EXPECT_EQ(walk(c.target, sizes), c.want);
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
            EXPECT_EQ(sizes[i], 200u);
        }
    }
}

TEST_F(Paging, HomePartStartsJustAfterAPlace) {
    const std::vector<std::string> order = ordered(listed, newest);
    // The place of the 200th title: its key is 1000 + its number / 3.
    const std::string last = order[199];
    const int i = std::stoi(last.substr(1));
    HttpReply r = server().get("/?from=200&after=" + std::to_string(1000 + i / 3) + ":" + last);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(cards(r.body), std::vector<std::string>(order.begin() + 200, order.begin() + 400));
    EXPECT_EQ(cards(r.body), cards(server().get("/?from=200").body));
    // Its "More" leads on by place to the rest.
    const std::string next = more(r.body);
    EXPECT_TRUE(startsWith(next, "/?from=400&after=")) << next;
    EXPECT_EQ(cards(server().get(next).body),
              std::vector<std::string>(order.begin() + 400, order.end()));
    for (const char* odd : {"/?after=", "/?after=12", "/?after=x:t1", "/?after=+5:t1",
                            "/?after=99999999999999999999:t1", "/?after=:t1"}) {
        HttpReply first = server().get(odd);
        EXPECT_EQ(first.status, 200) << odd;
        EXPECT_EQ(cards(first.body), std::vector<std::string>(order.begin(), order.begin() + 200))
            << odd;
    }
}

TEST_F(Paging, TVScreenComesInParts) {
    std::vector<std::size_t> sizes;
    std::vector<std::string> seen = walk("/tv", sizes);
    EXPECT_GT(sizes.size(), 2u);
    // Each part holds at most 48 titles a shelf; every title appears once.
    for (std::size_t n : sizes) {
        EXPECT_LE(n, 96u);
    }
    std::vector<std::string> want = ordered(listed, newest);
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    // Only the first part opens with the newest title.
    HttpReply second = server().get(more(server().get("/tv").body));
    EXPECT_EQ(second.body.find("tv-hero"), std::string::npos);
}

TEST_F(Paging, TVPlayerNeighboursWrapAtTheEnds) {
    const std::vector<std::string> order = ordered(listed, newest);
    const std::size_t n = order.size();
    auto neighbour = [](const std::string& html, const char* rel) {
        auto found =
            all(html, std::string(R"re(<a rel=")re") + rel + R"re(" href="/tv/watch/([^"]*)")re");
        return found.empty() ? "" : found[0];
    };
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, n / 2, n - 1}) {
        SCOPED_TRACE(order[i]);
        HttpReply r = server().get("/tv/watch/" + order[i]);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(neighbour(r.body, "prev"), order[(i + n - 1) % n]);
        EXPECT_EQ(neighbour(r.body, "next"), order[(i + 1) % n]);
    }
}

TEST_F(Paging, DashboardTableComesInPagesOf100WithSearch) {
    HttpReply in = httpGet(port(), "/login", {"Content-Type: application/x-www-form-urlencoded"},
                           "POST", "username=boss&password=pw-boss");
    ASSERT_EQ(in.status, 303);
    std::string cookie;
    for (const std::string& c : in.headers.values("Set-Cookie")) {
        if (startsWith(c, "session=")) {
            cookie = "Cookie: " + c.substr(0, c.find(';'));
        }
    }
    auto everything = [](const Title&) { return true; };
    struct Case {
        std::string target;
        std::vector<std::string> want;
    } cases[] = {
        {"/admin", ordered(everything, newest)},
        {"/admin?q=1",
         ordered([](const Title& t) { return t.id.find('1') != std::string::npos; }, newest)},
        {"/admin?q=film%20t2",
         ordered([](const Title& t) { return startsWith(t.id, "t2"); }, newest)},
        {"/admin?q=nothing%20like%20it", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::vector<std::size_t> sizes;
        EXPECT_EQ(walk(c.target, sizes, {cookie}), c.want);
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
            EXPECT_EQ(sizes[i], 100u);
        }
    }
    EXPECT_NE(server().get("/admin?q=nothing%20like%20it", {cookie}).body.find("No titles match."),
              std::string::npos);
    HttpReply page = server().get("/admin?q=1", {cookie});
    EXPECT_TRUE(startsWith(more(page.body), "/admin?q=1&after=")) << more(page.body);
    // The counters still count the whole library: 5 of its 11 hidden titles are pending.
    EXPECT_NE(page.body.find(R"(data-stat="Pending">5<)"), std::string::npos);
    EXPECT_NE(page.body.find(R"(data-stat="Videos">445<)"), std::string::npos);
}

TEST_F(Paging, SitemapListsTheNewest400) {
    HttpReply r = server().get("/sitemap.xml");
    ASSERT_EQ(r.status, 200);
    std::vector<std::string> ids = all(r.body, R"re(<loc>[^<]*/watch/([^<]*)</loc>)re");
    std::vector<std::string> want = ordered(listed, newest);
    want.resize(400);
    EXPECT_EQ(ids, want);
}

}  // namespace
