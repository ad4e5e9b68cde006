/*
 * Brings a database's schema up to date and tells the newest version known here. migrate() takes a
 * lock, reads the highest version noted in schema_migrations, then runs each later entry of
 * kMigrations and notes it, all in one transaction. Both functions rely on the array being in
 * ascending order. A step that a database has had is not run on it again, so a schema change needs
 * a new entry at the end: an edit to an old one reaches only databases that have yet to run it.
 */
#include "store/pg/pg_database.h"
#include "store/pg/pg_store.h"

namespace {

// Serialises schema changes between processes that start at once.
constexpr long long kMigrationLock = 0x7461727669780001LL;

// One step of the schema. Later steps build on earlier ones: version 4 drops and recreates an
// index that version 1 made, so a new database must take them in order.
struct Migration {
    // Above zero and rising along the array: zero stands for a database with no step applied, and
    // a step at or below the recorded maximum is skipped.
    int version;
    // May hold several statements, as it is sent without parameters. Each must be one that
    // PostgreSQL allows inside a transaction, which rules out CREATE INDEX CONCURRENTLY.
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
    // Background encodes, taken by one worker of any process at a time under a lease.
    {5, R"sql(
CREATE TABLE encode_jobs (
    id text COLLATE "C" PRIMARY KEY,
    source text NOT NULL,
    owner text NOT NULL DEFAULT '',
    state text NOT NULL,
    error text NOT NULL DEFAULT '',
    playback text NOT NULL DEFAULT '',
    hls text NOT NULL DEFAULT '',
    poster text NOT NULL DEFAULT '',
    seconds double precision NOT NULL DEFAULT 0,
    done double precision NOT NULL DEFAULT 0,
    seconds_left double precision NOT NULL DEFAULT -1,
    queued bigserial NOT NULL,
    holder text,
    expires timestamptz,
    cancel_asked boolean NOT NULL DEFAULT false,
    runs integer NOT NULL DEFAULT 0
);
CREATE INDEX encode_jobs_queue ON encode_jobs (queued) WHERE state IN ('waiting', 'preparing');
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

}  // namespace

// An exception on the way, from connecting to committing, comes back as a failed Status.
// PostgreSQL rolls schema changes back like other writes, so a step that fails also undoes the
// ones before it in this run, and the database stays at the version it had.
Status migrate(const std::string& url) {
    try {
        auto c = PGDatabase::connect(url);
        pqxx::work w(*c);
        // Held to the end of the transaction: a second process starting now waits here and
        // then finds the migrations applied.
        w.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
        // Done under the lock, since two processes running CREATE TABLE IF NOT EXISTS at the same
        // moment can collide and one of them fail.
        w.exec(
            "CREATE TABLE IF NOT EXISTS schema_migrations (version integer PRIMARY KEY, "
            "applied_at timestamptz NOT NULL DEFAULT now())");
        // A new database has no rows, so max is null and coalesce makes it 0. The read must come
        // after the lock is granted: made earlier, it could miss steps another process was still
        // applying, and they would be run twice.
        int current =
            w.exec("SELECT coalesce(max(version), 0) FROM schema_migrations")[0][0].as<int>();
        for (const auto& m : kMigrations) {
            // At version 4, steps 1 to 4 are skipped and 5 and 6 run. A database already past the
            // last entry skips them all and the call still succeeds.
            if (m.version <= current) {
                continue;
            }
            w.exec(m.sql);
            // Written in the same transaction as the step, so a version is recorded exactly when
            // its changes are kept.
            w.exec_params("INSERT INTO schema_migrations (version) VALUES ($1)", m.version);
        }
        // Also gives up the advisory lock, which lets a waiting process go on.
        w.commit();
        return {};
    } catch (const std::exception& e) {
        return fail(dbError("migrate", e));
    }
}

// Reads the last entry, which is the highest version as long as the array ascends.
int pgSchemaVersion() { return std::end(kMigrations)[-1].version; }
