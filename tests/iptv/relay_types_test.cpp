// The stream proxy answers other sites' bytes from this site's origin: whatever type the upstream
// claims, nothing it relays may run as a page of the site.
#include <gtest/gtest.h>

#include "common/strings.h"
#include "iptv/proxy.h"
#include "relay_fixture.h"
#include "support/loopback_origin.h"
#include "support/recording_writer.h"

namespace {

TEST(IPTVRelayTypes, PagesFromUpstreamGoOutAsSandboxedDownloads) {
    TestRelay relay;
    const std::string page = "<html><script>alert(document.cookie)</script></html>";
    std::string tsPage = page;
    tsPage.resize(400, ' ');
    tsPage[0] = tsPage[188] = '\x47';  // reads as MPEG-TS, parses as HTML
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        if (target == "/page.mp4") {
            return LoopbackOrigin::answer(200, page, "Content-Type: text/html\r\n");
        }
        if (target == "/page") {
            return LoopbackOrigin::answer(200, tsPage, "Content-Type: image/svg+xml\r\n");
        }
        if (target == "/live") {
            // No length: a live stream, which viewers share.
            return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" +
                   tsPage;
        }
        if (target == "/film.mp4") {
            return LoopbackOrigin::answer(200, "ftyp film", "Content-Type: video/mp4\r\n");
        }
        return LoopbackOrigin::answer(200, std::string(1, '\x47') + "ts",
                                      "Content-Type: text/plain\r\n");
    });
    struct Case {
        const char* path;
        const char* type;  // "" for a download
    } cases[] = {
        {"/page.mp4", ""}, {"/page", ""}, {"/ch.ts", ""}, {"/live", ""}, {"/film.mp4", "video/mp4"},
    };
    for (const auto& c : cases) {
        Request r = makeRequest("GET", "/iptv/stream?u=" + queryEscape(origin.url(c.path)));
        RecordingWriter w;
        handleIPTVStream(*relay, r, w);
        const Headers& h = w.sentHeaders();
        const bool download = *c.type == '\0';
        EXPECT_EQ(w.status(), 200) << c.path;
        EXPECT_EQ(h.get("Content-Type"), download ? "application/octet-stream" : c.type) << c.path;
        EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff") << c.path;
        EXPECT_EQ(h.get("Content-Disposition"), download ? "attachment" : "") << c.path;
        EXPECT_EQ(h.get("Content-Security-Policy"), download ? "sandbox" : "") << c.path;
    }
}

}  // namespace
