// The analytics page reads a few titles, whatever the library's size: its counters come from the
// store's totals, its bars from the store's orders.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "admin/dashboard.h"
#include "app/app.h"
#include "http/http_error.h"
#include "insights/analytics.h"
#include "store/document_store.h"
#include "store/repositories.h"
#include "support/page_markup.h"
#include "support/recording_writer.h"
#include "support/temp_dir.h"
#include "web/templates.h"

namespace {

// Passes every call to the store below and counts the titles it hands out.
class CountingMedia : public MediaStore {
public:
    // The wrapped store is shared, and each method forwards to it, so what a caller gets is the
    // same as without the wrapper and only the counter differs.
    explicit CountingMedia(std::shared_ptr<MediaStore> inner) : inner_(std::move(inner)) {}

    Status bumpViews(const std::string& id) override { return inner_->bumpViews(id); }
    Status remove(const std::string& id) override { return inner_->remove(id); }
    Result<Video> get(const std::string& id) const override {
        auto got = inner_->get(id);
        read += got ? 1 : 0;
        return got;
    }
    // A listing adds the number of titles it returned, not one per call, so fetching the whole
    // library and trimming it afterwards would add 3000 here. A failed listing adds nothing.
    Result<std::vector<Video>> list(const MediaQuery& query) const override {
        auto listed = inner_->list(query);
        read += listed ? listed->size() : 0;
        return listed;
    }
    Status save(const Video& video) override { return inner_->save(video); }
    // This call, catalogGaps, totals and countCreated leave the counter alone, so a page built on
    // them can stay within the limit.
    Result<TitleCounts> count() const override { return inner_->count(); }
    Result<CatalogGaps> catalogGaps() const override { return inner_->catalogGaps(); }
    Result<LibraryTotals> totals() const override { return inner_->totals(); }
    Result<std::vector<std::int64_t>> countCreated(
        const std::vector<std::int64_t>& bounds) const override {
        return inner_->countCreated(bounds);
    }
    Result<std::optional<TitleNeighbours>> neighbours(const std::string& id) const override {
        auto found = inner_->neighbours(id);
        // A found result counts as two titles, whatever it holds.
        read += found && *found ? 2 : 0;
        return found;
    }

    // Mutable because the const reads must count too, and atomic so that reads from several
    // threads would lose no increment.
    mutable std::atomic<std::size_t> read{0};

private:
    std::shared_ptr<MediaStore> inner_;
};

TEST(AnalyticsPage, ReadsAFewTitlesOfALargeLibrary) {
    TempDir dir;
    App app;
    app.db = NewJSONDB(dir.file("store.json"));
    // The wrapper sits on a MediaJSON over the same database the test fills directly below. The
    // concrete pointer is kept so that the counter stays reachable after app.media takes the base
    // type.
    auto media = std::make_shared<CountingMedia>(std::make_shared<MediaJSON>(app.db));
    app.media = media;
    app.users = std::make_shared<UsersJSON>(app.db);
    app.sessions = std::make_shared<MemorySessions>();
    auto templates = TemplateSet::load(std::string(TARVIX_SOURCE_DIR) + "/templates");
    ASSERT_TRUE(templates) << templates.error().message;
    app.tpl = *templates;
    ASSERT_TRUE(app.users->create(User{"chief", "pw", "Chief", "super"}));
    // The token must match the session cookie sent with the request, and the name must match the
    // user created above.
    ASSERT_TRUE(app.sessions->put("tok", "chief"));

    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    constexpr int kTitles = 3000;
    ASSERT_TRUE(app.db->write([&](dbFile& d) {
        for (int i = 0; i < kTitles; ++i) {
            Video v;
            v.ID = "t" + std::to_string(i);
            v.Title = "Title number " + std::to_string(i);
            v.Category = i % 3 ? "Film" : "Talks";
            // Views rise with the index, so the last title, number 2999, must head the top bars.
            v.Views = i;
            // Indexes 0, 10, 20 and so on are pending: 300 of 3000. The other 2700 have an empty
            // status, which the page counts as public.
            v.Status = i % 10 == 0 ? "pending" : "";
            v.Created = now - 3600 - static_cast<std::int64_t>(i) * 600;  // 144 a day
            d.Videos[v.ID] = v;
        }
        return true;
    }));
    // Starts the count afresh so that it covers the page request alone.
    media->read = 0;

    Request r = makeRequest("GET", "/admin/analytics");
    r.headers.add("Cookie", "session=tok");
    RecordingWriter w;
    answerStatus(r, w, handleAnalytics(app, r, w));
    ASSERT_EQ(w.status(), 200) << w.body();
    // The same constant is the number of top bars expected below, so the page has no reads to
    // spare beyond the titles it shows.
    EXPECT_LE(media->read.load(), kAnalyticsTop);
    auto stats = page_markup::stats(w.body());
    EXPECT_EQ(stats["Videos"], "3000");
    EXPECT_EQ(stats["Pending"], "300");
    EXPECT_EQ(stats["Public"], "2700");
    std::vector<page_markup::Bar> top = page_markup::bars(w.body(), "Top");
    ASSERT_EQ(top.size(), kAnalyticsTop);
    EXPECT_EQ(top[0].label, "Title number 2999");
    EXPECT_EQ(top[0].n, 2999);
    // Uploads of the last 14 days: 144 a day but the first (from an hour back) and the oldest
    // (cut at the fourteenth day).
    std::vector<page_markup::Bar> days = page_markup::bars(w.body(), "Days");
    ASSERT_EQ(days.size(), 14u);
    // The newest title is an hour old, and at one title per 600 seconds that hour lacks 6 of the
    // day's 144, leaving 138. The 3000 titles reach back more than 20 days, so the oldest bar is
    // full as well.
    EXPECT_EQ(days[13].n, 138);
    EXPECT_EQ(days[5].n, 144);
    EXPECT_EQ(days[0].n, 144);
}

}  // namespace
