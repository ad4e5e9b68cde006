/*
 * Checks when a request counts as coming from another site, and what the router does with it. Two
 * tests call isCrossSite and changesState directly, the first on requests built from a host and a
 * header list. The last one sends requests through a Router, where both judgements meet: a method
 * that may change state, sent with a foreign Origin, is answered 403 unless its pattern was opened
 * with openToCrossSite.
 */
#include "http/cross_site.h"

#include <gtest/gtest.h>

#include "http/router.h"
#include "support/recording_writer.h"

namespace {

Request post(const std::string& host, const std::vector<Headers::Entry>& headers) {
    Request r = makeRequest("POST", "/upload");
    r.host = host;
    for (const auto& [k, v] : headers) {
        r.headers.add(k, v);
    }
    return r;
}

TEST(CrossSite, JudgedByFetchSiteElseByOrigin) {
    struct Case {
        const char* label;
        const char* host;
        std::vector<Headers::Entry> headers;
        bool crossSite;
    } cases[] = {
        {"no header at all", "site.example", {}, false},
        {"same origin", "site.example", {{"Sec-Fetch-Site", "same-origin"}}, false},
        {"typed or bookmarked", "site.example", {{"Sec-Fetch-Site", "none"}}, false},
        {"another site", "site.example", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"a sibling host", "site.example", {{"Sec-Fetch-Site", "same-site"}}, true},
        {"fetch site wins over a matching origin",
         "site.example",
         {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://site.example"}},
         true},
        {"own origin", "site.example:8080", {{"Origin", "http://site.example:8080"}}, false},
        {"own origin in other case", "Site.Example", {{"Origin", "https://site.example"}}, false},
        {"default port left out", "site.example:443", {{"Origin", "https://site.example"}}, false},
        {"another host", "site.example", {{"Origin", "http://evil.example"}}, true},
        {"another port", "site.example:8080", {{"Origin", "http://site.example:9090"}}, true},
        {"a longer host", "site.example", {{"Origin", "http://site.example.evil"}}, true},
        {"opaque origin", "site.example", {{"Origin", "null"}}, true},
        {"no host in origin", "site.example", {{"Origin", "http://"}}, true},
        {"behind a proxy",
         "127.0.0.1:8080",
         {{"Origin", "https://tv.example"}, {"X-Forwarded-Host", "tv.example, inner"}},
         false},
        {"proxy names another host",
         "tv.example",
         {{"Origin", "https://tv.example"}, {"X-Forwarded-Host", "other.example"}},
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCrossSite(post(c.host, c.headers)), c.crossSite) << c.label;
    }
}

TEST(CrossSite, OnlyMethodsThatMayChangeStateAreChecked) {
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        EXPECT_TRUE(changesState(method)) << method;
    }
    for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
        EXPECT_FALSE(changesState(method)) << method;
    }
}

// The router refuses before the handler runs, and lets the opened patterns through.
TEST(CrossSite, RouterRefusesPostsFromOtherSites) {
    Router router;
    int calls = 0;
    Handler counted = [&calls](const Request&, ResponseWriter& w) {
        ++calls;
        writeText(w, 200, "ok");
    };
    router.handle("/upload", counted);
    router.handle("/api/", counted);
    router.openToCrossSite("/api/");
    struct Case {
        const char* method;
        const char* target;
        int status;
    } cases[] = {
        {"POST", "/upload", 403},
        {"DELETE", "/upload", 403},
        {"GET", "/upload", 200},
        {"POST", "/api/beacon", 200},
    };
    for (const auto& c : cases) {
        calls = 0;
        Request r = makeRequest(c.method, c.target);
        r.host = "site.example";
        // The foreign Origin is on all four requests, so GET passes because of its method and
        // /api/beacon because "/api/" was opened.
        r.headers.add("Origin", "http://evil.example");
        RecordingWriter w;
        router.serve(r, w);
        EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
        // The status alone would not show that a refused handler stayed idle, so the calls are
        // counted, from zero in each case.
        EXPECT_EQ(calls, c.status == 200 ? 1 : 0) << c.method << " " << c.target;
        if (c.status == 403) {
            EXPECT_EQ(w.body(), "cross-site request refused\n");
        }
    }
}

}  // namespace
