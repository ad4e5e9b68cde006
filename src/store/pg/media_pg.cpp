/*
 * Keeps the video catalogue in PostgreSQL's videos table behind the MediaStore interface. Database
 * work goes through PGDatabase::with, which lends a pooled connection to a lambda and turns
 * exceptions into failed Results, so the lambdas hold only SQL and the reading of rows. Saving or
 * removing a title drops three whole-table figures; count(), catalogGaps() and totals() ask those
 * figures and hand them the function that runs the query. Listing and neighbours rest on one kind
 * of order: the sort column descending, ties broken by key.
 */
#include "store/pg/pg_database.h"
#include "store/pg/pg_rows.h"
#include "store/pg/pg_store.h"
#include "store/pg/recent_figure.h"

namespace {

class MediaPG : public MediaStore {
public:
    MediaPG(std::shared_ptr<PGDatabase> db, SteadyClock clock)
        : db_(std::move(db)), clock_(std::move(clock)) {}

    // Adds one inside the UPDATE rather than reading and writing back, so two views counted at
    // once both stay. The cached figures are left alone, so totals() may show an older sum of
    // views for a while.
    Status bumpViews(const std::string& id) override {
        return db_->with("count a view", [&](pqxx::connection& c) -> Status {
            // One round trip: the statements of one query string run as one transaction. Like
            // the document store's counts, a count is applied at once and reaches the device
            // within a moment: a crash of the database server may lose the last fraction of a
            // second of counting (never a title, never an account).
            pqxx::nontransaction w(c);
            auto r = w.exec(
                "SET LOCAL synchronous_commit = off; UPDATE videos SET views = views + 1 WHERE "
                "key = " +
                w.quote(clean(id)));
            // The result is that of the last statement, the UPDATE, so zero rows means no title
            // has this key.
            if (r.affected_rows() == 0) {
                return fail(errNotFound());
            }
            return {};
        });
    }

    // The number of deleted rows is not looked at, so removing an id that has no row succeeds too.
    Status remove(const std::string& id) override {
        dropFigures();
        return db_->with("remove a title", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            w.exec_params("DELETE FROM videos WHERE key = $1", clean(id));
            // Without the commit, the transaction's destructor would roll the delete back.
            w.commit();
            return {};
        });
    }

    Result<Video> get(const std::string& id) const override {
        return db_->with("read a title", [&](pqxx::connection& c) -> Result<Video> {
            pqxx::read_transaction w(c);
            auto r = w.exec_params(
                std::string("SELECT ") + kVideoColumns + " FROM videos WHERE key = $1", clean(id));
            if (r.empty()) {
                return fail(errNotFound());
            }
            return videoFrom(r[0]);
        });
    }

    Result<std::vector<Video>> list(const MediaQuery& query) const override {
        return db_->with("list titles", [&](pqxx::connection& c) -> Result<std::vector<Video>> {
            pqxx::read_transaction w(c);
            // Values go in quoted: the statement is planned for them, so that each filter can
            // use its index.
            std::string sql = std::string("SELECT ") + kVideoColumns + " FROM videos WHERE true";
            if (!query.Search.empty()) {
                sql += " AND search_text LIKE " +
                       w.quote(containsPattern(lowerText(clean(query.Search))));
            }
            if (!query.Category.empty()) {
                sql += " AND category_key = " + w.quote(lowerText(clean(query.Category)));
            }
            if (!query.Owner.empty()) {
                // A query for one owner skips the listed test, so that owner's pending and private
                // titles come back whatever IncludePending says. Without an owner they come only
                // when it is set.
                sql += " AND owner_key = " + w.quote(foldText(clean(query.Owner)));
            } else if (!query.IncludePending) {
                sql += " AND listed";
            }
            const char* key = query.trending() ? "views" : "created";
            if (query.After) {
                // Written so that the order's index seeks to the place: at most the key, then
                // past the ties up to the place's id.
                const std::string at = w.quote(query.After->Key);
                // For a trending page after views 50 and id m, a title with 50 views and id k was
                // already given and is passed over, while 50 with id p and 49 with id a still
                // come.
                sql += std::string(" AND ") + key + " <= " + at + " AND (" + key + " < " + at +
                       " OR key > " + w.quote(clean(query.After->ID)) + ")";
            }
            // The key makes the order total and matches the place test above; without it, titles
            // with equal values could swap between pages.
            sql += std::string(" ORDER BY ") + key + " DESC, key";
            if (query.Limit > 0) {
                sql += " LIMIT " + std::to_string(query.Limit);
            }
            if (query.Offset > 0) {
                sql += " OFFSET " + std::to_string(query.Offset);
            }
            auto r = w.exec(sql);
            std::vector<Video> out;
            out.reserve(r.size());
            for (const auto& row : r) {
                out.push_back(videoFrom(row));
            }
            return out;
        });
    }

    Status save(const Video& video) override {
        dropFigures();
        return db_->with("save a title", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            putVideo(w, video.ID, video);
            w.commit();
            return {};
        });
    }

    Result<TitleCounts> count() const override {
        return counts_.get(clock_(), [&] { return countTitles(); });
    }

    // One scan gives both numbers, and on an empty table both are zero rather than null.
    Result<TitleCounts> countTitles() const {
        return db_->with("count titles", [&](pqxx::connection& c) -> Result<TitleCounts> {
            pqxx::read_transaction w(c);
            auto r = w.exec(
                "SELECT count(*), count(*) FILTER (WHERE lower(status) = 'pending') FROM videos");
            return TitleCounts{r[0][0].as<std::int64_t>(), r[0][1].as<std::int64_t>()};
        });
    }

    Result<CatalogGaps> catalogGaps() const override {
        return gaps_.get(clock_(), [&] { return countGaps(); });
    }

    // Looks at listed titles only. Length is in bytes: "Café 12" has 7 characters but 8 bytes, so
    // it is not counted as short. A blank title counts as short but is left out of the shared
    // names. Those are counted by group, not by title: News, news, NEWS and Intro give 1.
    Result<CatalogGaps> countGaps() const {
        return db_->with(
            "count the catalogue's gaps", [&](pqxx::connection& c) -> Result<CatalogGaps> {
                pqxx::read_transaction w(c);
                // Trimmed of the same spaces the pages trim; titles compared with ASCII letters
                // lower-cased, as the report compares them.
                auto r = w.exec(R"sql(
WITH t AS (
    SELECT btrim(description, E' \t\n\r\f\x0B') AS d, btrim(thumb, E' \t\n\r\f\x0B') AS p,
           btrim(title, E' \t\n\r\f\x0B') AS n
    FROM videos WHERE listed)
SELECT count(*) FILTER (WHERE d = ''), count(*) FILTER (WHERE p = ''),
       count(*) FILTER (WHERE octet_length(n) < 8),
       (SELECT count(*) FROM (SELECT 1 FROM t WHERE n <> ''
            GROUP BY translate(n, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')
            HAVING count(*) > 1) AS shared)
FROM t)sql");
                return CatalogGaps{r[0][0].as<std::int64_t>(), r[0][1].as<std::int64_t>(),
                                   r[0][2].as<std::int64_t>(), r[0][3].as<std::int64_t>()};
            });
    }

    Result<LibraryTotals> totals() const override {
        return totals_.get(clock_(), [&] { return sumTitles(); });
    }

    // The library-wide numbers are added up from the category rows of a single query, so the
    // categories and the totals agree even while titles are being saved.
    Result<LibraryTotals> sumTitles() const {
        return db_->with("sum the titles", [&](pqxx::connection& c) -> Result<LibraryTotals> {
            pqxx::read_transaction w(c);
            LibraryTotals t;
            // PostgreSQL sums bigint values as numeric; the cast brings the sum back to a 64-bit
            // integer.
            for (const auto& r :
                 w.exec("SELECT category, count(*), coalesce(sum(views), 0)::bigint, count(*) "
                        "FILTER (WHERE lower(status) = 'pending'), count(*) FILTER (WHERE "
                        "lower(status) = 'private') FROM videos GROUP BY category")) {
                const CategoryTotals one{r[1].as<std::int64_t>(), r[2].as<std::int64_t>()};
                t.Categories.emplace(r[0].as<std::string>(), one);
                t.Titles += one.Titles;
                t.Views += one.Views;
                t.Pending += r[3].as<std::int64_t>();
                t.Private += r[4].as<std::int64_t>();
            }
            return t;
        });
    }

    // Counts titles per span between neighbouring bounds, lower end included, upper end not.
    // Bounds 10, 20, 30 give two spans: created 19 falls in the first, 20 in the second, 30 in
    // none. The bounds must ascend, as width_bucket needs a sorted array.
    Result<std::vector<std::int64_t>> countCreated(
        const std::vector<std::int64_t>& bounds) const override {
        using Counts = std::vector<std::int64_t>;
        if (bounds.size() < 2) {
            return Counts();
        }
        return db_->with(
            "count titles by when they came", [&](pqxx::connection& c) -> Result<Counts> {
                pqxx::read_transaction w(c);
                // A range of the newest-first index, each title numbered by the span it falls in
                // (1 for the first).
                std::string spans;
                for (std::int64_t b : bounds) {
                    spans += (spans.empty() ? "" : ",") + std::to_string(b);
                }
                // GROUP BY gives no row for a span without titles, so such a span keeps the zero
                // set here.
                Counts out(bounds.size() - 1, 0);
                for (const auto& r :
                     w.exec_params("SELECT width_bucket(created, ARRAY[" + spans +
                                       "]::bigint[]), count(*) FROM "
                                       "videos WHERE created >= $1 AND created < $2 GROUP BY 1",
                                   bounds.front(), bounds.back())) {
                    const auto span = r[0].as<std::size_t>();
                    if (span >= 1 && span <= out.size()) {
                        out[span - 1] = r[1].as<std::int64_t>();
                    }
                }
                return out;
            });
    }

    // Works in the newest-first order and wraps round at its ends. With a at 30, b and c at 20 and
    // d at 10, b has a before it and c after it, and d is followed by a. A listed title that
    // stands alone is its own neighbour on both sides. An unlisted or unknown id gives an empty
    // value, not an error.
    Result<std::optional<TitleNeighbours>> neighbours(const std::string& id) const override {
        using Found = std::optional<TitleNeighbours>;
        return db_->with("find a title's neighbours", [&](pqxx::connection& c) -> Result<Found> {
            pqxx::read_transaction w(c);
            auto self =
                w.exec_params("SELECT created FROM videos WHERE key = $1 AND listed", clean(id));
            if (self.empty()) {
                return Found();
            }
            const auto created = self[0][0].as<std::int64_t>();
            // The first row past the title in one direction (older, or a later id among
            // equals), else the far end of the order.
            auto step = [&](const std::string& older, const std::string& later, const char* order) {
                const std::string head =
                    std::string("SELECT ") + kVideoColumns + " FROM videos WHERE listed";
                const std::string tail = std::string(" ORDER BY ") + order + " LIMIT 1";
                auto r = w.exec_params(head + " AND created " + older + "= $1 AND (created " +
                                           older + " $1 OR key " + later + " $2)" + tail,
                                       created, clean(id));
                if (r.empty()) {
                    r = w.exec(head + tail);
                }
                return videoFrom(r[0]);
            };
            Video next = step("<", ">", "created DESC, key");
            // Backwards: the index read from its other end.
            Video prev = step(">", "<", "created, key DESC");
            return Found(TitleNeighbours{std::move(prev), std::move(next)});
        });
    }

private:
    // The whole-table figures start again from the database after a change made here.
    void dropFigures() {
        counts_.drop();
        gaps_.drop();
        totals_.drop();
    }

    std::shared_ptr<PGDatabase> db_;
    SteadyClock clock_;
    // Mutable, as the const readers go through these figures.
    mutable RecentFigure<TitleCounts> counts_;
    mutable RecentFigure<CatalogGaps> gaps_;
    mutable RecentFigure<LibraryTotals> totals_;
};

}  // namespace

// An empty clock is replaced by the steady clock, so the store can call clock_ without a check.
std::shared_ptr<MediaStore> newMediaPG(std::shared_ptr<PGDatabase> db, SteadyClock clock) {
    if (!clock) {
        clock = [] { return std::chrono::steady_clock::now(); };
    }
    return std::make_shared<MediaPG>(std::move(db), std::move(clock));
}
