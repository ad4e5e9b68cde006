/*
 * Keeps a site's data in PostgreSQL and gives out the stores that read and write it.
 * openPGDatabase() comes first: it brings the schema up to date and returns the connection pool,
 * which the stores then share. A store call goes through PGDatabase::with(), which lends a
 * connection to a lambda, runs it once more after a broken connection and turns exceptions into
 * errors, while the row functions carry records to and from columns. The pool's idle list and
 * count are shared between threads under its mutex. The import and export functions move the
 * content as whole documents.
 */
#include "store/pg/pg_store.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "store/document_store.h"
#include "store/unicode_text.h"

namespace {

// Serialises schema changes between processes that start at once.
constexpr long long kMigrationLock = 0x7461727669780001LL;
// Serialises account creation, so that an account completed "with every other in view" sees
// the accounts created just before it.
constexpr long long kUsersLock = 0x7461727669780002LL;

// Entries must stay in ascending order of version with the newest last, because pgSchemaVersion()
// reads the last one. An applied entry is not run again, so a change to its text reaches new
// databases only; existing ones need a new entry.
struct Migration {
    int version;
    const char* sql;
};

// Columns declared COLLATE "C" order like the document's maps: by bytes. The videos table keeps,
// beside each title's fields, the lower-cased and folded texts the listing compares, computed by
// the same functions the document store matches with, so both stores list alike in any locale.
const Migration kMigrations[] = {
    {1, R"sql(
CREATE EXTENSION IF NOT EXISTS pg_trgm;

CREATE TABLE users (
    key text COLLATE "C" PRIMARY KEY,
    username text NOT NULL,
    password text NOT NULL,
    name text NOT NULL,
    role text NOT NULL
);

CREATE TABLE videos (
    key text COLLATE "C" PRIMARY KEY,
    id text NOT NULL,
    title text NOT NULL,
    description text NOT NULL,
    channel text NOT NULL,
    category text NOT NULL,
    duration text NOT NULL,
    views bigint NOT NULL,
    thumb text NOT NULL,
    src text NOT NULL,
    shelf text NOT NULL,
    status text NOT NULL,
    owner text NOT NULL,
    created bigint NOT NULL,
    search_text text NOT NULL,
    category_key text NOT NULL,
    owner_key text NOT NULL,
    listed boolean NOT NULL
);
CREATE INDEX videos_search ON videos USING gin (search_text gin_trgm_ops);
CREATE INDEX videos_newest ON videos (created DESC, key);
CREATE INDEX videos_trending ON videos (views DESC, key);
CREATE INDEX videos_category ON videos (category_key, created DESC);
CREATE INDEX videos_owner ON videos (owner_key);

CREATE TABLE live_channels (
    key text COLLATE "C" PRIMARY KEY,
    id text NOT NULL,
    title text NOT NULL,
    description text NOT NULL,
    playback text NOT NULL,
    source text NOT NULL,
    kind text NOT NULL,
    owner text NOT NULL,
    created bigint NOT NULL
);

CREATE TABLE slideshows (
    key text COLLATE "C" PRIMARY KEY,
    id text NOT NULL,
    title text NOT NULL,
    owner text NOT NULL,
    slides jsonb NOT NULL,
    music text NOT NULL,
    seconds bigint NOT NULL,
    created bigint NOT NULL
);

CREATE TABLE iptv_playlists (
    position bigint PRIMARY KEY,
    id text NOT NULL,
    name text NOT NULL,
    source text NOT NULL,
    epg text NOT NULL,
    kind text NOT NULL,
    count bigint NOT NULL,
    owner text NOT NULL,
    created bigint NOT NULL
);

CREATE TABLE iptv_channels (
    position bigint PRIMARY KEY,
    id text NOT NULL,
    playlist_id text NOT NULL,
    name text NOT NULL,
    "group" text NOT NULL,
    logo text NOT NULL,
    url text NOT NULL,
    kind text NOT NULL,
    tvg_id text NOT NULL,
    tvg_name text NOT NULL,
    group_key text NOT NULL,
    search_text text NOT NULL
);
CREATE INDEX iptv_channels_playlist ON iptv_channels (playlist_id, position);
CREATE INDEX iptv_channels_id ON iptv_channels (id, position);
CREATE INDEX iptv_playlists_id ON iptv_playlists (id, position);
CREATE INDEX live_channels_newest ON live_channels (created DESC, key);
CREATE INDEX slideshows_newest ON slideshows (created DESC, key);

-- Whether a list has been set at all (an unset list and an empty one are written differently).
CREATE TABLE record_lists (
    name text PRIMARY KEY,
    present boolean NOT NULL
);
)sql"},
    {2, R"sql(
CREATE SEQUENCE watch_positions_seq;
CREATE TABLE watch_positions (
    username text COLLATE "C" NOT NULL,
    video_id text COLLATE "C" NOT NULL,
    position double precision NOT NULL,
    duration double precision NOT NULL,
    updated bigint NOT NULL,
    seq bigint NOT NULL DEFAULT nextval('watch_positions_seq'),
    PRIMARY KEY (username, video_id)
);
CREATE INDEX watch_positions_recent ON watch_positions (username, seq DESC);

CREATE TABLE settings_documents (
    name text COLLATE "C" PRIMARY KEY,
    body text NOT NULL,
    version bigint NOT NULL DEFAULT 1
);
)sql"},
    // Which process runs each restream, until when.
    {3, R"sql(
CREATE TABLE restream_leases (
    channel_id text COLLATE "C" PRIMARY KEY,
    holder text NOT NULL,
    expires timestamptz NOT NULL
);
CREATE INDEX restream_leases_expires ON restream_leases (expires);
)sql"},
    // Pages of a category start after a place in its order: both orders, ties by key.
    {4, R"sql(
DROP INDEX videos_category;
CREATE INDEX videos_category ON videos (category_key, created DESC, key);
CREATE INDEX videos_category_trending ON videos (category_key, views DESC, key);
-- A status is compared trimmed, as the pages compare it.
UPDATE videos SET listed = lower(btrim(status, E' \t\n\r\f\x0B')) NOT IN ('pending', 'private');
)sql"},
    // Scheduled recordings, and which process records each running one, until when.
    {6, R"sql(
CREATE TABLE recordings (
    id text COLLATE "C" PRIMARY KEY,
    owner text COLLATE "C" NOT NULL,
    channel text NOT NULL,
    channel_name text NOT NULL,
    url text NOT NULL,
    title text NOT NULL,
    start_at bigint NOT NULL,
    stop_at bigint NOT NULL,
    every boolean NOT NULL,
    state text NOT NULL,
    error text NOT NULL,
    video_id text NOT NULL,
    gaps integer NOT NULL,
    gap_seconds bigint NOT NULL,
    bytes bigint NOT NULL,
    last_ms bigint NOT NULL,
    holder text NOT NULL DEFAULT '',
    lease_expires timestamptz NOT NULL DEFAULT '-infinity'
);
CREATE INDEX recordings_owner ON recordings (owner, start_at);
)sql"},
};

// Text the database accepts: valid UTF-8 (what the document store would read back anyway).
std::string clean(const std::string& s) { return validUTF8(s); }

// Exceptions caught around database calls become Unavailable, with the task named: 'database: read
// a title: ' and then the library's text. Outcomes such as NotFound or Conflict are returned by
// the lambdas themselves and don't come through here.
Error dbError(const char* what, const std::exception& e) {
    return Error{ErrorCode::Unavailable, std::string("database: ") + what + ": " + e.what()};
}

}  // namespace

// A pool for use by several threads at once. Connections are opened on demand up to the limit,
// lent to one call at a time and kept for reuse. The function given to with() must not call with()
// on the same pool: it already holds a connection, and with a limit of 1 the inner call would wait
// forever.
class PGDatabase {
public:
    PGDatabase(std::string url, std::size_t limit) : url_(std::move(url)), limit_(limit) {}

    const std::string& url() const { return url_; }

    // Runs fn(pqxx::connection&) on a pooled connection and returns what it returns (a Result).
    // A connection found broken is replaced and fn run once more. That is meant for a pooled
    // connection the server closed meanwhile (a restart), where nothing reached the server; a
    // transaction broken before its commit has not committed either, and a break during the
    // commit itself is reported, never repeated. Only a view count (one statement, no
    // transaction of its own) broken after the server ran it could be counted twice.
    template <class F>
    auto with(const char* what, F&& fn) -> decltype(fn(std::declval<pqxx::connection&>())) {
        // Goes round at most twice: attempt 0 may continue, attempt 1 returns whatever happens.
        // Since fn can run again, its lambda must start afresh each time and change nothing
        // outside the database that a second run would spoil.
        for (int attempt = 0;; ++attempt) {
            std::unique_ptr<pqxx::connection> c;
            try {
                c = acquire();
                // fn's transaction object is a local of its lambda and is gone by the time
                // release() runs. pqxx allows one transaction at a time on a connection, so the
                // next borrower finds it free. A transaction dropped without commit is rolled
                // back.
                auto out = fn(*c);
                release(std::move(c));
                return out;
            } catch (const pqxx::broken_connection& e) {
                release(std::move(c));
                if (attempt == 0) {
                    continue;
                }
                return fail(dbError(what, e));
            } catch (const std::exception& e) {
                // A break during commit arrives as pqxx::in_doubt_error, which is not a
                // broken_connection, so it lands here and is not retried. SQL errors and failed
                // conversions of a column land here as well, and the connection goes back to the
                // pool if it is still open.
                release(std::move(c));
                return fail(dbError(what, e));
            }
        }
    }

    // Static and public because migrate() needs a connection before there is a pool. Setting the
    // encoding makes the session speak UTF-8, which is what clean() produces, whatever the
    // server's default is.
    static std::unique_ptr<pqxx::connection> connect(const std::string& url) {
        auto c = std::make_unique<pqxx::connection>(url);
        c->set_client_encoding("UTF8");
        return c;
    }

private:
    std::unique_ptr<pqxx::connection> acquire() {
        std::unique_lock lock(mu_);
        // Waits without a time limit until a connection is idle or the count leaves room for
        // another. Idle ones are taken from the back, the last returned first, so under light load
        // the same few are used again.
        cv_.wait(lock, [&] { return !idle_.empty() || open_ < limit_; });
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
        // The slot is counted before the lock is dropped, so that other threads can't pass the
        // limit while this one connects. With a limit of 4 and open_ at 3, this makes it 4 and the
        // next caller waits. Connecting can take a while, and holding the mutex would block
        // release() meanwhile.
        ++open_;
        lock.unlock();
        try {
            return connect(url_);
        } catch (...) {
            // The reserved slot must be given back and a waiter woken; otherwise each failed
            // connect would shrink the pool for good, until acquire() blocked its callers forever.
            lock.lock();
            --open_;
            cv_.notify_one();
            throw;
        }
    }

    // Takes back a connection from acquire(); null when acquire() itself failed.
    void release(std::unique_ptr<pqxx::connection> c) {
        if (!c) {
            return;
        }
        // A closed connection is dropped and its slot freed, so a later acquire() can open a new
        // one in its place. Either way there is room for one more caller, hence a single notify.
        std::scoped_lock lock(mu_);
        if (c->is_open()) {
            idle_.push_back(std::move(c));
        } else {
            --open_;
        }
        cv_.notify_one();
    }

    const std::string url_;
    const std::size_t limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<pqxx::connection>> idle_;  // guarded by mu_
    // Idle, lent and still-connecting connections together, so it stays between idle_.size() and
    // limit_.
    std::size_t open_ = 0;                                 // guarded by mu_
};

namespace {

// ---- Row codecs -----------------------------------------------------------------------------

constexpr const char* kVideoColumns =
    "key, id, title, description, channel, category, duration, views, thumb, src, shelf, "
    "status, owner, created";

// Index 0 is the key, which only the export reads, so the fields begin at 1. kVideoColumns fixes
// these indexes: a column inserted in the middle of that list shifts those after it here.
Video videoFrom(const pqxx::row& r) {
    Video v;
    v.ID = r[1].as<std::string>();
    v.Title = r[2].as<std::string>();
    v.Description = r[3].as<std::string>();
    v.Channel = r[4].as<std::string>();
    v.Category = r[5].as<std::string>();
    v.Duration = r[6].as<std::string>();
    v.Views = r[7].as<std::int64_t>();
    v.Thumb = r[8].as<std::string>();
    v.Src = r[9].as<std::string>();
    v.Shelf = r[10].as<std::string>();
    v.Status = r[11].as<std::string>();
    v.Owner = r[12].as<std::string>();
    v.Created = r[13].as<std::int64_t>();
    return v;
}

// Inserts or replaces the title under key, with the texts the listing compares.
void putVideo(pqxx::work& w, const std::string& key, const Video& raw) {
    // The copy is cleaned before anything is derived from it, so that the search text, category
    // key and owner key agree with the columns stored beside them.
    Video v = raw;
    for (std::string* s : {&v.ID, &v.Title, &v.Description, &v.Channel, &v.Category, &v.Duration,
                           &v.Thumb, &v.Src, &v.Shelf, &v.Status, &v.Owner}) {
        *s = clean(*s);
    }
    // One text serves to search three fields: 'Sea Life', 'Reef TV' and 'Corals' become 'sea life
    // reef tv corals', which list() matches with a lower-cased pattern. A search that spans a
    // join, such as 'tv cor', matches too.
    std::string search = v.Title;
    search.push_back(' ');
    search.append(v.Channel);
    search.push_back(' ');
    search.append(v.Description);
    std::string status = lowerText(trimSpace(v.Status));
    // The status is compared trimmed and lower-cased, so ' Private ' gives listed = false, while
    // an empty status gives true. list(), catalogGaps() and neighbours() test this column instead
    // of the status, so it must be written along with it.
    bool listed = status != "pending" && status != "private";
    w.exec_params(
        "INSERT INTO videos (key, id, title, description, channel, category, duration, views, "
        "thumb, src, shelf, status, owner, created, search_text, category_key, owner_key, listed) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) "
        "ON CONFLICT (key) DO UPDATE SET id = EXCLUDED.id, title = EXCLUDED.title, "
        "description = EXCLUDED.description, channel = EXCLUDED.channel, "
        "category = EXCLUDED.category, duration = EXCLUDED.duration, views = EXCLUDED.views, "
        "thumb = EXCLUDED.thumb, src = EXCLUDED.src, shelf = EXCLUDED.shelf, "
        "status = EXCLUDED.status, owner = EXCLUDED.owner, created = EXCLUDED.created, "
        "search_text = EXCLUDED.search_text, category_key = EXCLUDED.category_key, "
        "owner_key = EXCLUDED.owner_key, listed = EXCLUDED.listed",
        clean(key), v.ID, v.Title, v.Description, v.Channel, v.Category, v.Duration, v.Views,
        v.Thumb, v.Src, v.Shelf, v.Status, v.Owner, v.Created, lowerText(search),
        lowerText(v.Category), foldText(v.Owner), listed);
}

constexpr const char* kUserColumns = "key, username, password, name, role";

User userFrom(const pqxx::row& r) {
    return User{r[1].as<std::string>(), r[2].as<std::string>(), r[3].as<std::string>(),
                r[4].as<std::string>()};
}

void putUser(pqxx::work& w, const std::string& key, const User& u) {
    w.exec_params(
        "INSERT INTO users (key, username, password, name, role) VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT (key) DO UPDATE SET username = EXCLUDED.username, "
        "password = EXCLUDED.password, name = EXCLUDED.name, role = EXCLUDED.role",
        clean(key), clean(u.Username), clean(u.Password), clean(u.Name), clean(u.Role));
}

constexpr const char* kLiveColumns =
    "key, id, title, description, playback, source, kind, owner, created";

LiveChannel liveFrom(const pqxx::row& r) {
    return LiveChannel{r[1].as<std::string>(), r[2].as<std::string>(), r[3].as<std::string>(),
                       r[4].as<std::string>(), r[5].as<std::string>(), r[6].as<std::string>(),
                       r[7].as<std::string>(), r[8].as<std::int64_t>()};
}

void putLive(pqxx::work& w, const std::string& key, const LiveChannel& l) {
    w.exec_params(
        "INSERT INTO live_channels (key, id, title, description, playback, source, kind, owner, "
        "created) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (key) DO UPDATE SET "
        "id = EXCLUDED.id, title = EXCLUDED.title, description = EXCLUDED.description, "
        "playback = EXCLUDED.playback, source = EXCLUDED.source, kind = EXCLUDED.kind, "
        "owner = EXCLUDED.owner, created = EXCLUDED.created",
        clean(key), clean(l.ID), clean(l.Title), clean(l.Description), clean(l.Playback),
        clean(l.Source), clean(l.Kind), clean(l.Owner), l.Created);
}

constexpr const char* kShowColumns = "key, id, title, owner, slides::text, music, seconds, created";

Slideshow showFrom(const pqxx::row& r) {
    Slideshow s;
    s.ID = r[1].as<std::string>();
    s.Title = r[2].as<std::string>();
    s.Owner = r[3].as<std::string>();
    // slides::text in kShowColumns delivers the jsonb array as text to parse. A slide that is not
    // a JSON string makes get() throw, and the whole read then fails through with().
    for (const auto& slide : nlohmann::json::parse(r[4].as<std::string>())) {
        s.Slides.push_back(slide.get<std::string>());
    }
    s.Music = r[5].as<std::string>();
    s.Seconds = r[6].as<std::int64_t>();
    s.Created = r[7].as<std::int64_t>();
    return s;
}

void putShow(pqxx::work& w, const std::string& key, const Slideshow& s) {
    nlohmann::json slides = nlohmann::json::array();
    for (const auto& slide : s.Slides) {
        // Cleaning has to happen here, since dump() throws on invalid UTF-8. An empty list is
        // stored as [] because slides starts as an array and not as null.
        slides.push_back(clean(slide));
    }
    w.exec_params(
        "INSERT INTO slideshows (key, id, title, owner, slides, music, seconds, created) "
        "VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8) ON CONFLICT (key) DO UPDATE SET "
        "id = EXCLUDED.id, title = EXCLUDED.title, owner = EXCLUDED.owner, "
        "slides = EXCLUDED.slides, music = EXCLUDED.music, seconds = EXCLUDED.seconds, "
        "created = EXCLUDED.created",
        clean(key), clean(s.ID), clean(s.Title), clean(s.Owner), slides.dump(), clean(s.Music),
        s.Seconds, s.Created);
}

constexpr const char* kPlaylistColumns = "id, name, source, epg, kind, count, owner, created";

IPTVPlaylist playlistFrom(const pqxx::row& r) {
    return IPTVPlaylist{r[0].as<std::string>(), r[1].as<std::string>(), r[2].as<std::string>(),
                        r[3].as<std::string>(), r[4].as<std::string>(), r[5].as<std::int64_t>(),
                        r[6].as<std::string>(), r[7].as<std::int64_t>()};
}

// position is the primary key and records the order in which playlists were added. An occupied
// position is overwritten, which saveIPTVPlaylist() uses to replace a playlist in place.
void putPlaylist(pqxx::work& w, std::int64_t position, const IPTVPlaylist& p) {
    w.exec_params(
        "INSERT INTO iptv_playlists (position, id, name, source, epg, kind, count, owner, "
        "created) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (position) DO UPDATE "
        "SET id = EXCLUDED.id, name = EXCLUDED.name, source = EXCLUDED.source, "
        "epg = EXCLUDED.epg, kind = EXCLUDED.kind, count = EXCLUDED.count, "
        "owner = EXCLUDED.owner, created = EXCLUDED.created",
        position, clean(p.ID), clean(p.Name), clean(p.Source), clean(p.EPG), clean(p.Kind), p.Count,
        clean(p.Owner), p.Created);
}

constexpr const char* kChannelColumns =
    "id, playlist_id, name, \"group\", logo, url, kind, tvg_id, tvg_name";

IPTVChannel channelFrom(const pqxx::row& r) {
    return IPTVChannel{r[0].as<std::string>(), r[1].as<std::string>(), r[2].as<std::string>(),
                       r[3].as<std::string>(), r[4].as<std::string>(), r[5].as<std::string>(),
                       r[6].as<std::string>(), r[7].as<std::string>(), r[8].as<std::string>()};
}

void putChannel(pqxx::work& w, std::int64_t position, const IPTVChannel& raw) {
    IPTVChannel c = raw;
    for (std::string* s : {&c.ID, &c.PlaylistID, &c.Name, &c.Group, &c.Logo, &c.URL, &c.Kind,
                           &c.TvgID, &c.TvgName}) {
        *s = clean(*s);
    }
    // A plain INSERT: a position in use breaks the primary key and ends the transaction. Both
    // callers avoid that, one by numbering past the highest position left, the other by starting
    // from an emptied table.
    w.exec_params(
        "INSERT INTO iptv_channels (position, id, playlist_id, name, \"group\", logo, url, kind, "
        "tvg_id, tvg_name, group_key, search_text) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
        "$10, $11, $12)",
        position, c.ID, c.PlaylistID, c.Name, c.Group, c.Logo, c.URL, c.Kind, c.TvgID, c.TvgName,
        foldText(c.Group), lowerText(c.Name + " " + c.Group));
}

// Whether a list has been set, kept beside its rows.
void putList(pqxx::work& w, const char* name, bool present) {
    // The flag lets an export tell a list that was never set from one set to nothing: the rows
    // alone look the same in both cases.
    w.exec_params(
        "INSERT INTO record_lists (name, present) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE "
        "SET present = EXCLUDED.present",
        name, present);
}

// The LIKE pattern that matches text containing s.
std::string containsPattern(const std::string& s) {
    std::string out = "%";
    for (char c : s) {
        // LIKE treats % and _ as wildcards and backslash as its escape, so each is prefixed to
        // stand for itself: 5%_ becomes %5\%\_%. Without this a search for _ would match any text
        // that is not empty.
        if (c == '%' || c == '_' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

// ---- Titles ---------------------------------------------------------------------------------

class MediaPG : public MediaStore {
public:
    explicit MediaPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    Status bumpViews(const std::string& id) override {
        return db_->with("count a view", [&](pqxx::connection& c) -> Status {
            // One round trip: the statements of one query string run as one transaction. Like
            // the document store's counts, a count is applied at once and reaches the device
            // within a moment: a crash of the database server may lose the last fraction of a
            // second of counting (never a title, never an account).
            pqxx::nontransaction w(c);
            // Two statements in one string need the simple query protocol, which takes no
            // parameters, so the id goes in through quote(). SET LOCAL lasts to the end of the
            // implicit transaction and leaves the connection's own setting as it was. The result
            // is the last statement's, so affected_rows() counts updated titles, and 0 means no
            // such id. Adding in SQL, not to a value read earlier, lets simultaneous views all
            // count.
            auto r = w.exec(
                "SET LOCAL synchronous_commit = off; UPDATE videos SET views = views + 1 WHERE "
                "key = " +
                w.quote(clean(id)));
            if (r.affected_rows() == 0) {
                return fail(errNotFound());
            }
            return {};
        });
    }

    Status remove(const std::string& id) override {
        return db_->with("remove a title", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            // Deleting an id that isn't there also succeeds, so a repeated removal does no harm.
            w.exec_params("DELETE FROM videos WHERE key = $1", clean(id));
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

    // Builds one statement from the filters that are set; an empty filter adds no condition.
    // Values are normalised here with the same functions putVideo() uses for the stored columns,
    // and changing one side without the other would make titles drop out of the results.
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
            // An owner's own list shows titles of any status: with Owner set, listed is not tested
            // and IncludePending plays no part.
            if (!query.Owner.empty()) {
                sql += " AND owner_key = " + w.quote(foldText(clean(query.Owner)));
            } else if (!query.IncludePending) {
                sql += " AND listed";
            }
            // key becomes part of the SQL text, so it may only be one of these two fixed names.
            // The same name serves the filter and the ORDER BY below, and After->Key must be a
            // value of that column, so a place taken in one order can't be used in the other.
            const char* key = query.trending() ? "views" : "created";
            if (query.After) {
                // Written so that the order's index seeks to the place: at most the key, then
                // past the ties up to the place's id.
                const std::string at = w.quote(query.After->Key);
                // Continues after a place in the order 'created DESC, key'. With created a=30,
                // b=20, c=20, d=10 and the place at b, created <= 20 drops a and the second test
                // drops b itself, leaving c and d. Comparing created alone would either repeat b
                // or lose c.
                sql += std::string(" AND ") + key + " <= " + at + " AND (" + key + " < " + at +
                       " OR key > " + w.quote(clean(query.After->ID)) + ")";
            }
            // The key breaks ties, so that titles with equal counts or times keep one order from
            // page to page.
            sql += std::string(" ORDER BY ") + key + " DESC, key";
            // Zero or a negative value leaves the clause out, so a Limit of 0 means every match
            // and not none.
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
        return db_->with("save a title", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            // The title's own ID serves as the key, so saving an existing ID replaces that title
            // whole, its view count included.
            putVideo(w, video.ID, video);
            w.commit();
            return {};
        });
    }

    Result<TitleCounts> count() const override {
        return db_->with("count titles", [&](pqxx::connection& c) -> Result<TitleCounts> {
            pqxx::read_transaction w(c);
            auto r = w.exec(
                "SELECT count(*), count(*) FILTER (WHERE lower(status) = 'pending') FROM videos");
            return TitleCounts{r[0][0].as<std::int64_t>(), r[0][1].as<std::int64_t>()};
        });
    }

    Result<CatalogGaps> catalogGaps() const override {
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
                // In order, among listed titles: those without a description, those without a
                // thumbnail, those whose title is under 8 bytes, and the number of title texts
                // used more than once. Three called 'News' and two called 'film' and 'Film' make 2
                // in the last, not 5. Bytes are counted, so 'Море' has 8 and isn't short. An empty
                // title counts as short but not as shared.
                return CatalogGaps{r[0][0].as<std::int64_t>(), r[0][1].as<std::int64_t>(),
                                   r[0][2].as<std::int64_t>(), r[0][3].as<std::int64_t>()};
            });
    }

    // Next is the title after this one in newest-first order and previous the one before it,
    // wrapping round at both ends; a title alone is its own neighbour on both sides. One that is
    // absent or not listed gives an empty optional, not an error.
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
                // older ends up in both comparisons, '<= $1' and '< $1'. For b among a=30, b=20,
                // c=20, d=10, the next step wants created <= 20 and either < 20 or a key after
                // 'b', and the first such row is c. The previous step turns the signs and the
                // order round and gives a.
                auto r = w.exec_params(head + " AND created " + older + "= $1 AND (created " +
                                           older + " $1 OR key " + later + " $2)" + tail,
                                       created, clean(id));
                // Past the end of the order nothing matches, so the same order without the
                // condition supplies its first row: after d comes a again.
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
    std::shared_ptr<PGDatabase> db_;
};

// ---- Accounts -------------------------------------------------------------------------------

class UsersPG : public UserStore {
public:
    explicit UsersPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    Status create(const User& user) override { return createWith(user, nullptr); }

    Result<User> get(const std::string& username) const override {
        return db_->with("read an account", [&](pqxx::connection& c) -> Result<User> {
            pqxx::read_transaction w(c);
            auto r =
                w.exec_params(std::string("SELECT ") + kUserColumns + " FROM users WHERE key = $1",
                              clean(username));
            if (r.empty()) {
                return fail(errNotFound());
            }
            return userFrom(r[0]);
        });
    }

    Result<std::vector<User>> list() const override {
        return db_->with("list accounts", [&](pqxx::connection& c) -> Result<std::vector<User>> {
            pqxx::read_transaction w(c);
            return all(w);
        });
    }

    // Replaces the whole account under the row lock that modify() takes; an unknown username gives
    // NotFound and creates nothing.
    Status update(const User& user) override {
        return modify(user.Username, [&](User& u) {
            u = user;
            return true;
        });
    }

    Status modify(const std::string& username, const std::function<bool(User&)>& fn) override {
        return db_->with("change an account", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            // FOR UPDATE holds the row until the transaction ends, so two changes to one account
            // run one after the other and the second starts from the first one's result. Without
            // it both could read the same row, and the later write would undo the earlier.
            auto r = w.exec_params(
                std::string("SELECT ") + kUserColumns + " FROM users WHERE key = $1 FOR UPDATE",
                clean(username));
            if (r.empty()) {
                return fail(errNotFound());
            }
            User changed = userFrom(r[0]);
            // When fn returns false nothing is written: returning without commit rolls back and
            // frees the row, and the caller still gets success. fn can run a second time if the
            // connection breaks, so it should work only from the User it is given.
            if (!fn(changed)) {
                return {};
            }
            // The key stays the username the row was found by, even if fn changed Username.
            putUser(w, username, changed);
            w.commit();
            return {};
        });
    }

    Status createWith(
        const User& user,
        const std::function<void(User&, const std::vector<User>&)>& complete) override {
        return db_->with("create an account", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            // Taken before the name is looked up: a second creation waits here, then sees the
            // first one's committed row and ends in Conflict. Otherwise two could both find the
            // name free, and putUser(), which replaces on conflict, would overwrite the first
            // account. The lock goes with the transaction, on commit or rollback. Its key must
            // differ from kMigrationLock, as advisory locks of a database share one number space.
            w.exec_params("SELECT pg_advisory_xact_lock($1)", kUsersLock);
            auto r = w.exec_params("SELECT 1 FROM users WHERE key = $1", clean(user.Username));
            if (!r.empty()) {
                return fail(ErrorCode::Conflict, "username taken");
            }
            // A fresh copy for each run, so a repeat after a broken connection doesn't start from
            // an account that complete() has already altered. The list complete() gets doesn't
            // hold this account yet.
            User account = user;
            if (complete) {
                complete(account, all(w));
            }
            putUser(w, user.Username, account);
            w.commit();
            return {};
        });
    }

private:
    // A template so that it takes both the read-only transaction of list() and the writing one of
    // createWith(); the latter must read on its own connection and transaction to stay under the
    // lock.
    template <class Tx>
    static std::vector<User> all(Tx& w) {
        auto r = w.exec(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY key");
        std::vector<User> out;
        out.reserve(r.size());
        for (const auto& row : r) {
            out.push_back(userFrom(row));
        }
        return out;
    }

    std::shared_ptr<PGDatabase> db_;
};

// ---- Live channels, slideshows, IPTV playlists ----------------------------------------------

// Lists whose interface has no room for an error give nothing on one, and say so in the log.
template <class T>
T orEmpty(Result<T> r, const char* what) {
    // The caller can't tell a failure from an empty list or an absent record; only the log line
    // shows it. T must have a default value that means nothing found, as vectors and optionals do.
    if (!r) {
        logf("{}: {}", what, r.error().message);
        return T{};
    }
    return *std::move(r);
}

class LivePG : public LiveStore {
public:
    explicit LivePG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    std::vector<LiveChannel> listLive() const override {
        return orEmpty(db_->with("list live channels",
                                 [](pqxx::connection& c) -> Result<std::vector<LiveChannel>> {
                                     pqxx::read_transaction w(c);
                                     std::vector<LiveChannel> out;
                                     for (const auto& row : w.exec(
                                              std::string("SELECT ") + kLiveColumns +
                                              " FROM live_channels ORDER BY created DESC, key")) {
                                         out.push_back(liveFrom(row));
                                     }
                                     return out;
                                 }),
                       "live channels");
    }

    Result<LiveChannel> getLive(const std::string& id) const override {
        return db_->with("read a live channel", [&](pqxx::connection& c) -> Result<LiveChannel> {
            pqxx::read_transaction w(c);
            auto r = w.exec_params(
                std::string("SELECT ") + kLiveColumns + " FROM live_channels WHERE key = $1",
                clean(id));
            if (r.empty()) {
                return fail(errNotFound());
            }
            return liveFrom(r[0]);
        });
    }

    Status saveLive(const LiveChannel& channel) override {
        return db_->with("save a live channel", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            putLive(w, channel.ID, channel);
            w.commit();
            return {};
        });
    }

    Status deleteLive(const std::string& id) override {
        return db_->with("remove a live channel", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            w.exec_params("DELETE FROM live_channels WHERE key = $1", clean(id));
            w.commit();
            return {};
        });
    }

private:
    std::shared_ptr<PGDatabase> db_;
};

class ShowsPG : public ShowStore {
public:
    explicit ShowsPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    std::vector<Slideshow> listShows() const override {
        return orEmpty(db_->with("list slideshows",
                                 [](pqxx::connection& c) -> Result<std::vector<Slideshow>> {
                                     pqxx::read_transaction w(c);
                                     std::vector<Slideshow> out;
                                     for (const auto& row :
                                          w.exec(std::string("SELECT ") + kShowColumns +
                                                 " FROM slideshows ORDER BY created DESC, key")) {
                                         out.push_back(showFrom(row));
                                     }
                                     return out;
                                 }),
                       "slideshows");
    }

    Result<Slideshow> getShow(const std::string& id) const override {
        return db_->with("read a slideshow", [&](pqxx::connection& c) -> Result<Slideshow> {
            pqxx::read_transaction w(c);
            auto r = w.exec_params(
                std::string("SELECT ") + kShowColumns + " FROM slideshows WHERE key = $1",
                clean(id));
            if (r.empty()) {
                return fail(errNotFound());
            }
            return showFrom(r[0]);
        });
    }

    Status saveShow(const Slideshow& show) override {
        return db_->with("save a slideshow", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            putShow(w, show.ID, show);
            w.commit();
            return {};
        });
    }

private:
    std::shared_ptr<PGDatabase> db_;
};

class IPTVPG : public IPTVStore {
public:
    explicit IPTVPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    std::vector<IPTVPlaylist> listIPTVPlaylists() const override {
        return orEmpty(
            db_->with("list IPTV playlists",
                      [](pqxx::connection& c) -> Result<std::vector<IPTVPlaylist>> {
                          pqxx::read_transaction w(c);
                          std::vector<IPTVPlaylist> out;
                          for (const auto& row :
                               w.exec(std::string("SELECT ") + kPlaylistColumns +
                                      " FROM iptv_playlists ORDER BY created DESC, position")) {
                              out.push_back(playlistFrom(row));
                          }
                          return out;
                      }),
            "IPTV playlists");
    }

    std::optional<IPTVPlaylist> getIPTVPlaylist(const std::string& id) const override {
        return orEmpty(db_->with("read an IPTV playlist",
                                 [&](pqxx::connection& c) -> Result<std::optional<IPTVPlaylist>> {
                                     pqxx::read_transaction w(c);
                                     // id is not unique in this table, whose primary key is the
                                     // position, so the lowest position wins if an id occurs
                                     // twice. saveIPTVPlaylist() picks the row to replace by the
                                     // same order.
                                     auto r =
                                         w.exec_params(std::string("SELECT ") + kPlaylistColumns +
                                                           " FROM iptv_playlists WHERE id = $1 "
                                                           "ORDER BY position LIMIT 1",
                                                       clean(id));
                                     if (r.empty()) {
                                         return std::nullopt;
                                     }
                                     return playlistFrom(r[0]);
                                 }),
                       "IPTV playlist");
    }

    Status saveIPTVPlaylist(const IPTVPlaylist& playlist,
                            const std::vector<IPTVChannel>& channels) override {
        return db_->with("save an IPTV playlist", [&](pqxx::connection& c) -> Status {
            // The lock mode below still lets plain SELECTs through, so lists can be read while a
            // save runs, and they show the old content until commit.
            pqxx::work w(c);
            // One writer of the lists at a time: positions are taken from the end.
            w.exec("LOCK TABLE iptv_playlists, iptv_channels IN EXCLUSIVE MODE");
            auto at = w.exec_params(
                "SELECT position FROM iptv_playlists WHERE id = $1 ORDER BY position LIMIT 1",
                clean(playlist.ID));
            // A known id keeps its position; a new one goes one past the highest. Positions 0, 1,
            // 4 give 5, and an empty table gives 0 through coalesce, as max() of no rows is null.
            std::int64_t position =
                at.empty()
                    ? w.exec("SELECT coalesce(max(position) + 1, 0) FROM iptv_playlists")[0][0]
                          .as<std::int64_t>()
                    : at[0][0].as<std::int64_t>();
            putPlaylist(w, position, playlist);
            putList(w, "iptv_playlists", true);
            // The old channels go first, so that the new ones replace them instead of joining
            // them. Rows are matched by playlist_id, while putChannel() stores the PlaylistID each
            // channel carries: the two must agree, or the channels won't be found under this
            // playlist.
            w.exec_params("DELETE FROM iptv_channels WHERE playlist_id = $1", clean(playlist.ID));
            if (!channels.empty()) {
                // Read after the delete, so positions freed at the end are used again: with 0 to 9
                // stored and 6 to 9 deleted, numbering goes on at 6; with 3 to 5 deleted it goes
                // on at 10. The new channels keep the vector's order.
                std::int64_t next =
                    w.exec("SELECT coalesce(max(position) + 1, 0) FROM iptv_channels")[0][0]
                        .as<std::int64_t>();
                for (const auto& ch : channels) {
                    putChannel(w, next++, ch);
                }
                putList(w, "iptv_channels", true);
            }
            w.commit();
            return {};
        });
    }

    std::vector<IPTVChannel> iptvChannelsFor(const std::string& playlistID,
                                             const std::string& query,
                                             const std::string& group) const override {
        return orEmpty(db_->with("list IPTV channels",
                                 [&](pqxx::connection& c) -> Result<std::vector<IPTVChannel>> {
                                     pqxx::read_transaction w(c);
                                     // group must match whole in its folded form, while query may
                                     // occur anywhere in the lower-cased text of name, space and
                                     // group. Both are optional, and given together both must
                                     // match.
                                     std::string sql = std::string("SELECT ") + kChannelColumns +
                                                       " FROM iptv_channels WHERE playlist_id = " +
                                                       w.quote(clean(playlistID));
                                     if (!group.empty()) {
                                         sql +=
                                             " AND group_key = " + w.quote(foldText(clean(group)));
                                     }
                                     if (!query.empty()) {
                                         sql += " AND search_text LIKE " +
                                                w.quote(containsPattern(lowerText(clean(query))));
                                     }
                                     sql += " ORDER BY position";
                                     std::vector<IPTVChannel> out;
                                     for (const auto& row : w.exec(sql)) {
                                         out.push_back(channelFrom(row));
                                     }
                                     return out;
                                 }),
                       "IPTV channels");
    }

    std::optional<IPTVChannel> getIPTVChannel(const std::string& id) const override {
        return orEmpty(db_->with("read an IPTV channel",
                                 [&](pqxx::connection& c) -> Result<std::optional<IPTVChannel>> {
                                     pqxx::read_transaction w(c);
                                     auto r =
                                         w.exec_params(std::string("SELECT ") + kChannelColumns +
                                                           " FROM iptv_channels WHERE id = $1 "
                                                           "ORDER BY position LIMIT 1",
                                                       clean(id));
                                     if (r.empty()) {
                                         return std::nullopt;
                                     }
                                     return channelFrom(r[0]);
                                 }),
                       "IPTV channel");
    }

private:
    std::shared_ptr<PGDatabase> db_;
};

// Viewing positions: one row per account and title; seq orders an account's rows by when they
// were saved, newest highest, so the list reads as the file store's does.
class ProgressPG : public ProgressStore {
public:
    explicit ProgressPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    Status save(const std::string& username, const WatchPosition& p) override {
        return db_->with("save a viewing position", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            // The column default gives seq only to a new row, so the update branch draws its own
            // number; without it a title watched again would keep its old place in the list.
            // Numbers may be skipped, which is harmless as only their order counts.
            w.exec_params(
                "INSERT INTO watch_positions (username, video_id, position, duration, updated) "
                "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (username, video_id) DO UPDATE SET "
                "position = EXCLUDED.position, duration = EXCLUDED.duration, "
                "updated = EXCLUDED.updated, seq = nextval('watch_positions_seq')",
                clean(username), clean(p.videoID), p.position, p.duration, p.updated);
            // Trims the account to its newest positions. With a limit of 3 and seq 4, 7, 9, 12,
            // the inner query gives 12, 9, 7, and only 4 is below all of them. With fewer rows
            // than the limit the smallest is itself in that set, so nothing goes.
            w.exec_params(
                "DELETE FROM watch_positions WHERE username = $1 AND seq < ALL (SELECT seq FROM "
                "watch_positions WHERE username = $1 ORDER BY seq DESC LIMIT $2)",
                clean(username), static_cast<std::int64_t>(kMaxPositionsPerAccount));
            w.commit();
            return {};
        });
    }

    std::optional<WatchPosition> get(const std::string& username,
                                     const std::string& videoID) const override {
        auto got =
            db_->with("read a viewing position",
                      [&](pqxx::connection& c) -> Result<std::optional<WatchPosition>> {
                          pqxx::read_transaction w(c);
                          auto r = w.exec_params(
                              "SELECT video_id, position, duration, updated FROM watch_positions "
                              "WHERE username = $1 AND video_id = $2",
                              clean(username), clean(videoID));
                          if (r.empty()) {
                              return std::optional<WatchPosition>{};
                          }
                          return positionFrom(r[0]);
                      });
        // No row and a failed read look alike to the caller: both give nothing.
        return got ? *got : std::nullopt;
    }

    std::vector<WatchPosition> list(const std::string& username) const override {
        return orEmpty(
            db_->with(
                "list viewing positions",
                [&](pqxx::connection& c) -> Result<std::vector<WatchPosition>> {
                    pqxx::read_transaction w(c);
                    std::vector<WatchPosition> out;
                    for (const auto& r : w.exec_params(
                             "SELECT video_id, position, duration, updated FROM watch_positions "
                             "WHERE username = $1 ORDER BY seq DESC LIMIT $2",
                             clean(username), static_cast<std::int64_t>(kMaxPositionsPerAccount))) {
                        out.push_back(positionFrom(r));
                    }
                    return out;
                }),
            "viewing positions");
    }

private:
    // Expects video_id first, as get() and list() select it; the site export puts the username
    // before it and so builds its positions by itself.
    static WatchPosition positionFrom(const pqxx::row& r) {
        return WatchPosition{r[0].as<std::string>(), r[1].as<double>(), r[2].as<double>(),
                             r[3].as<std::int64_t>()};
    }

    std::shared_ptr<PGDatabase> db_;
};

// Settings documents, read through on every call so that a change saved by one process is what
// the next read anywhere sees.
class SettingsPG : public SettingsDocuments {
public:
    explicit SettingsPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    Result<std::string> read(const std::string& name) const override {
        return db_->with(
            "read a settings document", [&](pqxx::connection& c) -> Result<std::string> {
                pqxx::read_transaction w(c);
                // A missing document is NotFound while a database failure is Unavailable, so a
                // caller can tell a setting never saved from one it couldn't read.
                auto r = w.exec_params("SELECT body FROM settings_documents WHERE name = $1",
                                       clean(name));
                if (r.empty()) {
                    return fail(ErrorCode::NotFound, name + ": not stored");
                }
                return r[0][0].as<std::string>();
            });
    }

    Status write(const std::string& name, std::string_view text) override {
        return db_->with("save a settings document", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            // The first write leaves version at its default of 1 and the next makes it 2. The old
            // value is read and raised in the same statement, so simultaneous writes each add one.
            w.exec_params(
                "INSERT INTO settings_documents (name, body) VALUES ($1, $2) ON CONFLICT (name) "
                "DO UPDATE SET body = EXCLUDED.body, version = settings_documents.version + 1",
                clean(name), clean(std::string(text)));
            w.commit();
            return {};
        });
    }

    Status remove(const std::string& name) override {
        return db_->with("remove a settings document", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            w.exec_params("DELETE FROM settings_documents WHERE name = $1", clean(name));
            w.commit();
            return {};
        });
    }

private:
    std::shared_ptr<PGDatabase> db_;
};

// The database's clock decides expiry, so that the processes' clocks need not agree.
class RestreamLeasesPG : public RestreamLeases {
public:
    explicit RestreamLeasesPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    Result<bool> take(const std::string& channel, const std::string& holder,
                      std::chrono::seconds ttl) override {
        return db_->with("take a restream lease", [&](pqxx::connection& c) -> Result<bool> {
            pqxx::nontransaction w(c);
            // One statement decides: a new channel is inserted, and an existing row changes only
            // if its lease has run out or already belongs to this holder. Otherwise the WHERE
            // stops the update, RETURNING gives no row and the answer is false. If A holds until
            // 12:00:30, B is refused at 12:00:10 and gets the lease at 12:00:31, while A may take
            // it again at any time before that.
            auto r = w.exec_params(
                "INSERT INTO restream_leases (channel_id, holder, expires) "
                "VALUES ($1, $2, now() + make_interval(secs => $3)) "
                "ON CONFLICT (channel_id) DO UPDATE SET holder = excluded.holder, "
                "expires = excluded.expires "
                "WHERE restream_leases.expires < now() OR restream_leases.holder = excluded.holder "
                "RETURNING holder",
                clean(channel), clean(holder), static_cast<double>(ttl.count()));
            return !r.empty();
        });
    }

    Result<bool> renew(const std::string& channel, const std::string& holder,
                       std::chrono::seconds ttl) override {
        return db_->with("renew a restream lease", [&](pqxx::connection& c) -> Result<bool> {
            pqxx::nontransaction w(c);
            // Matches on the holder alone, so a lease that ran out can still be renewed while
            // nobody else has taken it. No row changed means it was taken over or ended, and the
            // caller no longer holds it.
            auto r = w.exec_params(
                "UPDATE restream_leases SET expires = now() + make_interval(secs => $3) "
                "WHERE channel_id = $1 AND holder = $2",
                clean(channel), clean(holder), static_cast<double>(ttl.count()));
            return r.affected_rows() == 1;
        });
    }

    Status release(const std::string& channel, const std::string& holder) override {
        // Dated one second back instead of deleted: expiry is tested with '<', and the row left
        // behind shows up in expired(), where another process can find the channel and take it.
        return run("release a restream lease",
                   "UPDATE restream_leases SET expires = now() - interval '1 second' "
                   "WHERE channel_id = $1 AND holder = $2",
                   channel, holder);
    }

    Status finish(const std::string& channel, const std::string& holder) override {
        // Deletes the row, so unlike a released lease the channel doesn't appear in expired()
        // afterwards.
        return run("end a restream lease",
                   "DELETE FROM restream_leases WHERE channel_id = $1 AND holder = $2", channel,
                   holder);
    }

    Result<std::vector<std::string>> expired() const override {
        return db_->with(
            "list expired restream leases",
            [&](pqxx::connection& c) -> Result<std::vector<std::string>> {
                pqxx::read_transaction w(c);
                std::vector<std::string> out;
                // Longest expired first. Being listed claims nothing: a caller still has to win
                // take(), since another process may read the same list.
                for (const auto& row : w.exec("SELECT channel_id FROM restream_leases "
                                              "WHERE expires < now() ORDER BY expires")) {
                    out.push_back(row[0].as<std::string>());
                }
                return out;
            });
    }

private:
    // The row count is not looked at, so releasing or ending a lease that someone else holds
    // changes nothing and still succeeds.
    Status run(const char* what, const char* sql, const std::string& channel,
               const std::string& holder) {
        return db_->with(what, [&](pqxx::connection& c) -> Status {
            pqxx::nontransaction w(c);
            w.exec_params(sql, clean(channel), clean(holder));
            return {};
        });
    }

    std::shared_ptr<PGDatabase> db_;
};

// ---- Schema ---------------------------------------------------------------------------------

Status migrate(const std::string& url) {
    try {
        // Uses a connection of its own, closed on return, because the pool is made only after the
        // schema is ready. The whole run is one transaction: if version 4 fails, a 3 applied in
        // the same run is undone too, and the next start tries again from the old version.
        auto c = PGDatabase::connect(url);
        pqxx::work w(*c);
        // Held to the end of the transaction: a second process starting now waits here and
        // then finds the migrations applied.
        w.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
        w.exec(
            "CREATE TABLE IF NOT EXISTS schema_migrations (version integer PRIMARY KEY, "
            "applied_at timestamptz NOT NULL DEFAULT now())");
        // Only the highest recorded number counts. At 3, entries 1 to 3 are skipped and the later
        // ones run; an entry added afterwards with a number below the highest would never run on
        // that database.
        int current =
            w.exec("SELECT coalesce(max(version), 0) FROM schema_migrations")[0][0].as<int>();
        for (const auto& m : kMigrations) {
            if (m.version <= current) {
                continue;
            }
            // Run without parameters, so that one call may carry several statements.
            w.exec(m.sql);
            w.exec_params("INSERT INTO schema_migrations (version) VALUES ($1)", m.version);
        }
        w.commit();
        return {};
    } catch (const std::exception& e) {
        return fail(dbError("migrate", e));
    }
}

// ---- Whole documents ------------------------------------------------------------------------

constexpr const char* kRecordTables[] = {"users",       "videos",         "live_channels",
                                         "slideshows",  "iptv_playlists", "iptv_channels",
                                         "record_lists"};

}  // namespace

// With the table as it stands this is 6: the last entry's version, not the number of entries.
int pgSchemaVersion() { return std::end(kMigrations)[-1].version; }

Result<std::shared_ptr<PGDatabase>> openPGDatabase(const std::string& url, std::size_t poolSize) {
    // Nothing is handed out when a migration fails, so stores built on the result find their
    // tables. A pool size of 0 becomes 1, because acquire() would otherwise wait forever for a
    // slot.
    if (auto migrated = migrate(url); !migrated) {
        return fail(migrated.error());
    }
    return std::make_shared<PGDatabase>(url, poolSize == 0 ? 1 : poolSize);
}

// Goes through the pool, so it also waits when all connections are lent out.
Status pgPing(PGDatabase& db) {
    return db.with("ping", [](pqxx::connection& c) -> Status {
        pqxx::nontransaction w(c);
        w.exec("SELECT 1");
        return {};
    });
}

// Reads what the database has recorded, where pgSchemaVersion() tells what this program knows; the
// recorded number can be higher when a newer program has migrated the database.
Result<int> pgAppliedVersion(PGDatabase& db) {
    return db.with("read the schema version", [](pqxx::connection& c) -> Result<int> {
        pqxx::read_transaction w(c);
        return w.exec("SELECT coalesce(max(version), 0) FROM schema_migrations")[0][0].as<int>();
    });
}

// The returned store shares ownership of the pool, which lives at least as long as the stores made
// from it. The other functions of this shape do the same.
std::shared_ptr<MediaStore> newMediaPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<MediaPG>(std::move(db));
}

std::shared_ptr<UserStore> newUsersPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<UsersPG>(std::move(db));
}

std::shared_ptr<LiveStore> newLivePG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<LivePG>(std::move(db));
}

std::shared_ptr<RestreamLeases> newRestreamLeasesPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<RestreamLeasesPG>(std::move(db));
}

std::shared_ptr<ShowStore> newShowsPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<ShowsPG>(std::move(db));
}

std::shared_ptr<IPTVStore> newIPTVPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<IPTVPG>(std::move(db));
}

Result<bool> pgHasRecords(PGDatabase& db) {
    return db.with("count records", [](pqxx::connection& c) -> Result<bool> {
        pqxx::read_transaction w(c);
        std::string sql = "SELECT ";
        bool first = true;
        // Builds 'SELECT EXISTS (...) OR EXISTS (...)', so a table need be read only as far as its
        // first row. record_lists is left out because replaceRecords() writes its flags even for
        // an empty document, which would then count as having records.
        for (const char* table : kRecordTables) {
            if (std::string_view(table) == "record_lists") {
                continue;
            }
            sql += first ? "" : " OR ";
            sql += std::string("EXISTS (SELECT 1 FROM ") + table + ")";
            first = false;
        }
        return w.exec(sql)[0][0].as<bool>();
    });
}

namespace {

// Every record of the document in place of the tables' rows, inside the caller's transaction.
void replaceRecords(pqxx::work& w, const dbFile& doc) {
    // One TRUNCATE for all these tables, undone with the rest if the caller's transaction fails.
    // It locks them against readers too until commit. Viewing positions, settings, leases and
    // recordings aren't in kRecordTables and are left alone.
    std::string truncate = "TRUNCATE ";
    for (const char* table : kRecordTables) {
        truncate += table;
        // The last name gets no comma. The comparison is of pointers, not text, which works
        // because table is copied from this same array.
        truncate += table == std::end(kRecordTables)[-1] ? "" : ", ";
    }
    w.exec(truncate);
    for (const auto& [key, u] : doc.Users) {
        putUser(w, key, u);
    }
    for (const auto& [key, v] : doc.Videos) {
        putVideo(w, key, v);
    }
    for (const auto& [key, l] : doc.Live) {
        putLive(w, key, l);
    }
    for (const auto& [key, show] : doc.Shows) {
        putShow(w, key, show);
    }
    putList(w, "iptv_playlists", doc.IPTVPlaylists.has_value());
    if (doc.IPTVPlaylists) {
        // Positions restart at 0 in list order, which is the order the export reads them back in.
        // A list that is absent gets only its false flag; an empty one gets true and no rows.
        std::int64_t position = 0;
        for (const auto& p : *doc.IPTVPlaylists) {
            putPlaylist(w, position++, p);
        }
    }
    putList(w, "iptv_channels", doc.IPTVChannels.has_value());
    if (doc.IPTVChannels) {
        std::int64_t position = 0;
        for (const auto& ch : *doc.IPTVChannels) {
            putChannel(w, position++, ch);
        }
    }
}

}  // namespace

Status pgImportDocument(PGDatabase& db, const dbFile& doc) {
    return db.with("import", [&](pqxx::connection& c) -> Status {
        pqxx::work w(c);
        // Clearing and refilling commit together: a failure part way leaves the old content in
        // place.
        replaceRecords(w, doc);
        w.commit();
        return {};
    });
}

Result<dbFile> pgExportDocument(PGDatabase& db) {
    // At the default isolation level each SELECT would see its own moment, and a playlist saved
    // between two of them could come out without its channels or the reverse.
    return db.with("export", [](pqxx::connection& c) -> Result<dbFile> {
        // One snapshot for every table.
        pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> w(c);
        dbFile doc;
        for (const auto& row :
             w.exec(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY key")) {
            // Rows arrive in the byte order of COLLATE "C", which is also the maps' order, so
            // end() is the right hint and the insertion needs no search. row[0] is the key that
            // userFrom() skips.
            doc.Users.insert_or_assign(doc.Users.end(), row[0].as<std::string>(), userFrom(row));
        }
        for (const auto& row :
             w.exec(std::string("SELECT ") + kVideoColumns + " FROM videos ORDER BY key")) {
            doc.Videos.insert_or_assign(doc.Videos.end(), row[0].as<std::string>(), videoFrom(row));
        }
        for (const auto& row :
             w.exec(std::string("SELECT ") + kLiveColumns + " FROM live_channels ORDER BY key")) {
            doc.Live.insert_or_assign(doc.Live.end(), row[0].as<std::string>(), liveFrom(row));
        }
        for (const auto& row :
             w.exec(std::string("SELECT ") + kShowColumns + " FROM slideshows ORDER BY key")) {
            doc.Shows.insert_or_assign(doc.Shows.end(), row[0].as<std::string>(), showFrom(row));
        }
        bool playlists = false;
        bool channels = false;
        for (const auto& row : w.exec("SELECT name, present FROM record_lists")) {
            // Any name but iptv_playlists counts as the channels' flag, so a third list would need
            // its own test here. A missing row leaves its flag false.
            auto name = row[0].as<std::string>();
            (name == "iptv_playlists" ? playlists : channels) = row[1].as<bool>();
        }
        if (playlists) {
            // emplace() makes the list present even if no row follows, so a list set to nothing
            // comes back empty and not absent.
            doc.IPTVPlaylists.emplace();
            for (const auto& row : w.exec(std::string("SELECT ") + kPlaylistColumns +
                                          " FROM iptv_playlists ORDER BY position")) {
                doc.IPTVPlaylists->push_back(playlistFrom(row));
            }
        }
        if (channels) {
            doc.IPTVChannels.emplace();
            for (const auto& row : w.exec(std::string("SELECT ") + kChannelColumns +
                                          " FROM iptv_channels ORDER BY position")) {
                doc.IPTVChannels->push_back(channelFrom(row));
            }
        }
        w.commit();
        return doc;
    });
}

std::shared_ptr<ProgressStore> newProgressPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<ProgressPG>(std::move(db));
}

std::shared_ptr<SettingsDocuments> newSettingsPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<SettingsPG>(std::move(db));
}

Result<PGSite> pgExportSite(PGDatabase& db) {
    auto records = pgExportDocument(db);
    if (!records) {
        return fail(records.error());
    }
    return db.with("export", [&](pqxx::connection& c) -> Result<PGSite> {
        pqxx::read_transaction w(c);
        PGSite site{*std::move(records), {}, {}};
        // Newest first for each user, with seq itself left out: pgImportSite() draws new numbers
        // from the order of the vector.
        for (const auto& r :
             w.exec("SELECT username, video_id, position, duration, updated FROM watch_positions "
                    "ORDER BY username, seq DESC")) {
            site.positions[r[0].as<std::string>()].push_back(
                WatchPosition{r[1].as<std::string>(), r[2].as<double>(), r[3].as<double>(),
                              r[4].as<std::int64_t>()});
        }
        for (const auto& r : w.exec("SELECT name, body FROM settings_documents ORDER BY name")) {
            site.settings.emplace(r[0].as<std::string>(), r[1].as<std::string>());
        }
        return site;
    });
}

Status pgImportSite(PGDatabase& db, const PGSite& site) {
    return db.with("import", [&](pqxx::connection& c) -> Status {
        pqxx::work w(c);
        replaceRecords(w, site.records);
        // The sequence isn't reset by this, so imported rows get higher numbers than those before;
        // only their order matters.
        w.exec("TRUNCATE watch_positions, settings_documents");
        for (const auto& [user, list] : site.positions) {
            // Oldest first: each row's sequence number then keeps the list's order.
            for (auto p = list.rbegin(); p != list.rend(); ++p) {
                // A list c, b, a (newest first) is inserted as a, b, c and gets, say, 41, 42, 43;
                // sorting by seq descending gives c, b, a again. DO NOTHING passes over a second
                // entry for the same account and title, which would otherwise end the import.
                w.exec_params(
                    "INSERT INTO watch_positions (username, video_id, position, duration, updated) "
                    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (username, video_id) DO NOTHING",
                    clean(user), clean(p->videoID), p->position, p->duration, p->updated);
            }
        }
        // version isn't given, so each document starts again at 1.
        for (const auto& [name, body] : site.settings) {
            w.exec_params("INSERT INTO settings_documents (name, body) VALUES ($1, $2)",
                          clean(name), clean(body));
        }
        w.commit();
        return {};
    });
}
