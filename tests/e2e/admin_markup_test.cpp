// The administration pages carry the page markup contract for every figure they show: the
// counters as dd[data-stat], the charts as li.bar[data-chart], the SEO checks as
// li.check[data-state], the accounts as tr.user and the titles as a.card. Each page is fetched
// over HTTP from the real binary with data present, and each marker is read back against the
// value the data gives.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <numeric>
#include <thread>

#include "common/strings.h"
#include "support/page_markup.h"
#include "support/test_server.h"

namespace {

using json = nlohmann::json;
using Map = std::map<std::string, std::string>;
using page_markup::Bar;

const int64_t kNow = static_cast<int64_t>(std::time(nullptr));

std::string signIn(int port, const std::string& user) {
    HttpReply r = postForm(port, "/login", {{"username", user}, {"password", "pw-" + user}});
    for (const std::string& c : r.headers.values("Set-Cookie")) {
        if (startsWith(c, "session=")) {
            return "Cookie: " + c.substr(0, c.find(';'));
        }
    }
    ADD_FAILURE() << "no session for " << user << ": " << r.status;
    return "";
}

struct Title {
    std::string id, title, description, category, thumb, status;
    int views = 0;
    int64_t created = 0;
};

std::string storeJSON(const Map& roles, const std::vector<Title>& titles) {
    json doc = {{"users", json::object()}, {"videos", json::object()}};
    for (const auto& [name, role] : roles) {
        doc["users"][name] = {
            {"username", name}, {"password", "pw-" + name}, {"name", ""}, {"role", role}};
    }
    for (const Title& t : titles) {
        doc["videos"][t.id] = {{"id", t.id},
                               {"title", t.title},
                               {"description", t.description},
                               {"category", t.category},
                               {"views", t.views},
                               {"thumb", t.thumb},
                               {"src", "/media/" + t.id + ".mp4"},
                               {"status", t.status},
                               {"owner", "bob"},
                               {"created", t.created}};
    }
    return doc.dump(2);
}

// Each bar's visible text, tags and runs of blanks as one blank.
std::vector<std::string> barTexts(const std::string& html, const std::string& chart) {
    std::vector<std::string> out;
    for (const auto& m : page_markup::matches(
             html, "<li class=\"bar\" data-chart=\"" + chart + "\"[^>]*>(.*?)</li>")) {
        std::string text;
        bool inTag = false;
        for (char c : std::string(m[1])) {
            if (c == '<' || c == '>') {
                inTag = c == '<';
                text += ' ';
            } else if (!inTag) {
                text += c;
            }
        }
        std::string squeezed;
        for (char c : text) {
            if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) {
                squeezed += c;
            }
        }
        out.push_back(std::string(trimSpace(squeezed)));
    }
    return out;
}

std::vector<long long> counts(const std::vector<Bar>& bars) {
    std::vector<long long> out;
    for (const Bar& b : bars) {
        out.push_back(b.n);
    }
    return out;
}

// Every expected counter is marked once with its value.
void expectStats(const std::string& html, const Map& expected) {
    Map found = page_markup::stats(html);
    for (const auto& [field, value] : expected) {
        auto it = found.find(field);
        EXPECT_TRUE(it != found.end() && it->second == value)
            << "dd[data-stat=" << field << "]: want " << value << ", got "
            << (it == found.end() ? "<missing>" : it->second);
    }
}

// ---- A site managers' copy: no seeded catalogue, so every library figure is the fixture's ----

std::vector<Title> manageTitles() {
    return {
        {"a1", "Alpha Film Title", "About alpha", "Film", "/static/a.jpg", "", 40, kNow - 3600},
        {"a2", "Beta Film Title", "About beta", "Film", "/static/b.jpg", "", 10, kNow - 7200},
        {"a3", "Gamma Talk Title", "About gamma", "Talks", "/static/c.jpg", "private", 6,
         kNow - 2 * 86400 - 3600},
        {"a4", "Delta Waiting Title", "About delta", "", "/static/d.jpg", "pending", 0,
         kNow - 20 * 86400},
    };
}

class ManageMarkup : public ServerSuite<ManageMarkup> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.files = {{"data/store.json", storeJSON({{"mia", "admin"}, {"bob", ""}}, manageTitles())}};
        return s;
    }
};

TEST_F(ManageMarkup, DashboardCountersAccountsAndTitles) {
    HttpReply r = server().get("/admin", {signIn(port(), "mia")});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("<h1>Manage</h1>"), std::string::npos);
    expectStats(r.body, {{"Videos", "3"},
                         {"Pending", "1"},
                         {"Users", std::to_string(page_markup::users(r.body).size())},
                         {"Live", "0"},
                         {"Shows", "0"},
                         {"IPTVChannels", "0"}});
    EXPECT_FALSE(page_markup::stats(r.body)["Store"].empty());
    Map users = page_markup::users(r.body);
    EXPECT_EQ(users["mia"], "admin");
    EXPECT_EQ(users["bob"], "");
    EXPECT_EQ(page_markup::cards(r.body), (Map{{"a1", "Alpha Film Title"},
                                               {"a2", "Beta Film Title"},
                                               {"a3", "Gamma Talk Title"},
                                               {"a4", "Delta Waiting Title"}}));
    // The reports belong to the operator's dashboard only.
    EXPECT_EQ(page_markup::stats(r.body).count("Hits"), 0u);
    EXPECT_EQ(page_markup::stats(r.body).count("Score"), 0u);
    EXPECT_EQ(htmlErrors(r.body, server().dir()), "");
}

TEST_F(ManageMarkup, AnalyticsCountersAndCharts) {
    HttpReply r = server().get("/admin/analytics", {signIn(port(), "bob")});
    ASSERT_EQ(r.status, 200) << r.body;
    expectStats(r.body, {{"Views", "56"},
                         {"Videos", "4"},
                         {"Avg", "14"},
                         {"Public", "2"},
                         {"Hidden", "1"},
                         {"Pending", "1"}});
    EXPECT_EQ(page_markup::bars(r.body, "Top"), (std::vector<Bar>{{"Alpha Film Title", 40, 100},
                                                                  {"Beta Film Title", 10, 25},
                                                                  {"Gamma Talk Title", 6, 15},
                                                                  {"Delta Waiting Title", 0, 0}}));
    EXPECT_EQ(page_markup::bars(r.body, "Cats"),
              (std::vector<Bar>{{"Film", 50, 100}, {"Talks", 6, 12}, {"Unsorted", 0, 0}}));
    // Uploads per day: two in the last 24 hours, one two days before, one too old to count.
    std::vector<Bar> days = page_markup::bars(r.body, "Days");
    ASSERT_EQ(days.size(), 14u);
    EXPECT_EQ(counts(days), (std::vector<long long>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}));
    EXPECT_EQ(days[13].pct, 100);
    EXPECT_EQ(days[11].pct, 50);
    std::time_t now = std::time(nullptr);
    std::tm today{};
    ::localtime_r(&now, &today);
    EXPECT_EQ(days[13].label, std::to_string(today.tm_mday));
    // Each day's bar shows its count above its date.
    std::vector<std::string> texts = barTexts(r.body, "Days");
    ASSERT_EQ(texts.size(), 14u);
    for (size_t k = 0; k < days.size(); ++k) {
        EXPECT_EQ(texts[k], std::to_string(days[k].n) + " " + days[k].label) << "day bar " << k;
    }
    // A member sees no traffic, SEO or Web Vitals figures.
    EXPECT_EQ(page_markup::stats(r.body).count("Hits"), 0u);
    EXPECT_EQ(page_markup::stats(r.body).count("Samples"), 0u);
    EXPECT_EQ(htmlErrors(r.body, server().dir()), "");
}

// ---- An operator host: the traffic, Web Vitals and SEO reports, with traffic made here ----

std::vector<Title> operatorTitles() {
    return {
        // Short title, no description.
        {"s1", "Sunset", "", "Film", "/static/s1.jpg", "", 3, kNow - 3600},
        // No poster; its title collides with s3's once trimmed and lower-cased.
        {"s2", "Harbour Lights", "About the harbour", "Film", "", "", 2, kNow - 3600},
        {"s3", " harbour lights ", "Another harbour", "Film", "/static/s3.jpg", "", 1, kNow - 3600},
        // Private and pending titles are not audited.
        {"s4", "Private Without Description", "", "Film", "", "private", 0, kNow - 3600},
        {"w1", "Waiting Title One", "", "Film", "", "pending", 0, kNow - 600},
    };
}

class OperatorMarkup : public ServerSuite<OperatorMarkup> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.env = {{"OPERATOR", "1"}, {"ADMIN_USER", "chief"}, {"ADMIN_PASS", "pw-chief"}};
        s.files = {{"data/store.json", storeJSON({{"alice", ""}}, operatorTitles())}};
        return s;
    }

protected:
    static void SetUpTestSuite() {
        ServerSuite::SetUpTestSuite();
        chief_ = signIn(port(), "chief");
        makeTraffic();
        for (const char* sample : {
                 R"({"name":"lcp","value":1234,"rating":"good","path":"/"})",
                 R"({"name":"inp","value":300,"rating":"needs-improvement","path":"/"})",
                 R"({"name":"cls","value":0.3,"rating":"poor","path":"/watch/s1"})",
                 R"({"name":"ttfb","value":100,"rating":"good","path":"/"})",
             }) {
            EXPECT_EQ(
                httpGet(port(), "/api/vitals", {"Content-Type: application/json"}, "POST", sample)
                    .status,
                204);
        }
    }

    // Two crawler visits, two missing pages from a foreign referrer, and one request that
    // lasts at least 300 ms: a sign-in the throttle slows down.
    static void makeTraffic() {
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(httpGet(port(), "/", {"User-Agent: Mozilla/5.0 (compatible; Googlebot/2.1)"})
                          .status,
                      200);
            EXPECT_EQ(httpGet(port(), "/nope", {"Referer: https://elsewhere.example/list"}).status,
                      404);
        }
        // An account failed from eleven addresses is slowed down on the next try (from an address
        // of its own, so it is not refused): that sign-in takes at least half a second.
        const std::string form = "username=slow-one&password=wrong";
        const std::vector<std::string> formType = {
            "Content-Type: application/x-www-form-urlencoded"};
        for (int i = 1; i <= 12; ++i) {
            HttpReply r = httpFrom("127.0.9." + std::to_string(i), port(), "POST", "/login",
                                   formType, form, 20000);
            EXPECT_EQ(r.status, 200) << i;
        }
        // A playback report for the quality page.
        EXPECT_EQ(httpGet(port(), "/api/playback", {"Content-Type: application/json"}, "POST",
                          R"({"kind":"title","id":"s2","name":"Harbour Lights","startup_ms":500,)"
                          R"("watched_ms":1000,"ended":"ended"})")
                      .status,
                  204);
    }

    static void expectReports(const std::string& html) {
        SCOPED_TRACE("reports");
        Map stats = page_markup::stats(html);
        // Traffic: the figures agree with each other and with the requests made above (the
        // suite's own sign-in and page loads come on top).
        long long hits = std::stoll(stats.count("Hits") ? stats["Hits"] : "-1");
        EXPECT_GE(hits, 5);
        expectStats(html, {{"Bots", "2"}});
        EXPECT_EQ(std::stoll(stats["Humans"]) + 2, hits);
        std::vector<Bar> hours = page_markup::bars(html, "Hours");
        ASSERT_EQ(hours.size(), 24u);
        EXPECT_EQ(std::accumulate(hours.begin(), hours.end(), 0LL,
                                  [](long long s, const Bar& b) { return s + b.n; }),
                  hits);
        EXPECT_EQ(hours[23].n, hits);  // all of it in the last hour
        long long errors = 0;
        for (const Bar& code : page_markup::bars(html, "Codes")) {
            errors += std::stoi(code.label) >= 400 ? code.n : 0;
        }
        expectStats(html, {{"Errors", std::to_string(errors)}});
        EXPECT_EQ(page_markup::bar(html, "Codes", "404").n, 2);
        EXPECT_EQ(page_markup::bar(html, "Paths", "/nope").n, 2);
        EXPECT_EQ(page_markup::bar(html, "Crawlers", "googlebot"), (Bar{"googlebot", 2, 100}));
        EXPECT_EQ(page_markup::bar(html, "Refs", "elsewhere.example").n, 2);
        EXPECT_GE(page_markup::bar(html, "Slow", "/login").n, 300);
        EXPECT_FALSE(stats["AvgMS"].empty());
        EXPECT_FALSE(stats["P95MS"].empty());
        EXPECT_FALSE(stats["Unique"].empty());
        // Web Vitals: each metric's 75th percentile, rating and counts.
        expectStats(html, {{"Samples", "4"},
                           {"LCP.Disp", "1234 ms"},
                           {"LCP.Rating", "good"},
                           {"LCP.Good", "1"},
                           {"INP.Disp", "300 ms"},
                           {"INP.Rating", "ni"},
                           {"INP.NI", "1"},
                           {"CLS.Disp", "0.300"},
                           {"CLS.Rating", "poor"},
                           {"CLS.Poor", "1"},
                           {"TTFB.Disp", "100 ms"},
                           {"TTFB.Rating", "good"},
                           {"TTFB.Poor", "0"}});
        EXPECT_EQ(page_markup::bars(html, "ByPath"),
                  (std::vector<Bar>{{"/watch/s1 \xc2\xb7 cls", 1, 100}}));
        // SEO: the counts, the score and every check, with the seeded catalogue all in order.
        expectStats(html, {{"Score", "60"},
                           {"MissingDesc", "1"},
                           {"MissingThumb", "1"},
                           {"ShortTitle", "1"},
                           {"DupTitle", "1"}});
        EXPECT_EQ(page_markup::checks(html), (Map{{"Title + description", "ok"},
                                                  {"Open Graph", "ok"},
                                                  {"JSON-LD", "ok"},
                                                  {"robots.txt", "ok"},
                                                  {"sitemap.xml", "ok"},
                                                  {"Canonical", "ok"},
                                                  {"Catalog descriptions", "warn"},
                                                  {"Posters", "warn"},
                                                  {"Short titles", "warn"},
                                                  {"Duplicate titles", "bad"}}));
        EXPECT_EQ(page_markup::bars(html, "Issues"),
                  (std::vector<Bar>{{"No description", 1, 100},
                                    {"No poster", 1, 80},
                                    {"Short title", 1, 50},
                                    {"Duplicate title", 1, 90}}));
    }

    static inline std::string chief_;
};

TEST_F(OperatorMarkup, DashboardCarriesEveryReport) {
    HttpReply r = server().get("/admin", {chief_});
    ASSERT_EQ(r.status, 200) << r.body;
    // Not pending: the fixture's 4 and the 14 titles a public host seeds.
    expectStats(r.body, {{"Videos", "18"}, {"Pending", "1"}});
    Map users = page_markup::users(r.body);
    EXPECT_EQ(users["chief"], "super");
    EXPECT_EQ(users["alice"], "");
    Map cards = page_markup::cards(r.body);
    for (const Title& t : operatorTitles()) {
        EXPECT_EQ(cards[t.id], t.title) << t.id;
    }
    expectReports(r.body);
    EXPECT_EQ(htmlErrors(r.body, server().dir()), "");
}

TEST_F(OperatorMarkup, AnalyticsCarriesEveryReportForTheSuperUser) {
    HttpReply r = server().get("/admin/analytics", {chief_});
    ASSERT_EQ(r.status, 200) << r.body;
    expectStats(r.body, {{"Hidden", "1"}, {"Pending", "1"}});
    expectReports(r.body);
    EXPECT_EQ(htmlErrors(r.body, server().dir()), "");
}

TEST_F(OperatorMarkup, QualityPageCountsAndLinksTitles) {
    HttpReply r = server().get("/admin/quality", {chief_});
    ASSERT_EQ(r.status, 200) << r.body;
    expectStats(r.body, {{"Plays", "1"}, {"Errors", "0"}});
    EXPECT_EQ(page_markup::cards(r.body), (Map{{"s2", "Harbour Lights"}}));
    EXPECT_EQ(htmlErrors(r.body, server().dir()), "");
}

}  // namespace
