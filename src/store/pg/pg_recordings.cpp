/*
 * Keeps recordings as rows of one PostgreSQL table and hands out a lease on each row, every call
 * being one statement on a connection borrowed from PGDatabase. Reads and writes share one column
 * list, and the two calls that write a whole recording differ only in the conflict clause they
 * pass to write(). The lease columns stay outside that list, so saving a recording leaves its
 * lease alone: take() claims it, renew() extends it and release() frees it, each by a conditional
 * UPDATE, and the first two tell from its row count whether the claim held.
 */
#include "store/pg/pg_recordings.h"

#include <mutex>
#include <pqxx/pqxx>

#include "store/pg/pg_database.h"

namespace {

// This order is shared: fromRow() reads by index and write() binds $1 to $16 in it, so a column
// added or moved here must change in both of them too.
constexpr const char* kColumns =
    "id, owner, channel, channel_name, url, title, start_at, stop_at, every, state, error, "
    "video_id, gaps, gap_seconds, bytes, last_ms";

// A stop only moves earlier (a cancel) and an ended state stays: a process writing its stale
// copy of a recording cannot undo what another did meanwhile.
constexpr const char* kKeepEnded =
    "stop_at = LEAST(recordings.stop_at, EXCLUDED.stop_at), "
    "state = CASE WHEN recordings.state IN ('finished', 'failed', 'cancelled') "
    "THEN recordings.state ELSE EXCLUDED.state END, ";

Recording fromRow(const pqxx::row& row) {
    Recording r;
    r.ID = row[0].as<std::string>();
    r.Owner = row[1].as<std::string>();
    r.Channel = row[2].as<std::string>();
    r.ChannelName = row[3].as<std::string>();
    r.URL = row[4].as<std::string>();
    r.Title = row[5].as<std::string>();
    r.Start = row[6].as<int64_t>();
    r.Stop = row[7].as<int64_t>();
    r.Every = row[8].as<bool>();
    r.State = row[9].as<std::string>();
    r.Error = row[10].as<std::string>();
    r.VideoID = row[11].as<std::string>();
    r.Gaps = row[12].as<int>();
    r.GapSeconds = row[13].as<int64_t>();
    r.Bytes = row[14].as<int64_t>();
    r.LastMs = row[15].as<int64_t>();
    return r;
}

class RecordingBookPG final : public RecordingBook {
public:
    explicit RecordingBookPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    Result<std::map<std::string, Recording>> all() override {
        return with("read the recordings", [](pqxx::connection& c) {
            pqxx::nontransaction w(c);
            std::map<std::string, Recording> out;
            for (const auto& row : w.exec(std::string("SELECT ") + kColumns + " FROM recordings")) {
                Recording r = fromRow(row);
                out[r.ID] = std::move(r);
            }
            return out;
        });
    }

    // DO NOTHING returns no row for an id already there, so an empty result means nothing was
    // added and the stored recording is untouched.
    Result<bool> add(const Recording& r) override {
        return with("schedule a recording", [&](pqxx::connection& c) {
            return !write(c, r, "ON CONFLICT (id) DO NOTHING RETURNING id").empty();
        });
    }

    // A stored stop_at of 500 stays 500 when 900 arrives and becomes 300 when 300 arrives. A row
    // already 'cancelled' stays so when a copy saying 'recording' is saved, though the other
    // columns listed still take the copy's values.
    Status put(const Recording& r) override {
        return status(with("save a recording", [&](pqxx::connection& c) {
            write(c, r,
                  std::string("ON CONFLICT (id) DO UPDATE SET ") + kKeepEnded +
                      "owner = EXCLUDED.owner, channel = EXCLUDED.channel, "
                      "channel_name = EXCLUDED.channel_name, url = EXCLUDED.url, "
                      "title = EXCLUDED.title, start_at = EXCLUDED.start_at, "
                      "every = EXCLUDED.every, error = EXCLUDED.error, "
                      "video_id = EXCLUDED.video_id, gaps = EXCLUDED.gaps, "
                      "gap_seconds = EXCLUDED.gap_seconds, bytes = EXCLUDED.bytes, "
                      "last_ms = EXCLUDED.last_ms");
            return true;
        }));
    }

    Status erase(const std::string& id) override {
        return status(with("delete a recording", [&](pqxx::connection& c) {
            pqxx::nontransaction w(c);
            w.exec_params("DELETE FROM recordings WHERE id = $1", validUTF8(id));
            return true;
        }));
    }

    bool shared() const override { return true; }

    Result<bool> take(const std::string& id, const std::string& holder,
                      std::chrono::seconds ttl) override {
        return with("take a recording's lease", [&](pqxx::connection& c) {
            pqxx::nontransaction w(c);
            // One UPDATE both checks and claims, so of two processes the second waits for the row
            // and then tests the condition against the first one's holder. A holder calling again
            // gets its lease extended; another gets it when the holder is empty or the lease has
            // expired, and an ended recording matches nobody.
            auto r = w.exec_params(
                "UPDATE recordings SET holder = $2, "
                "lease_expires = now() + make_interval(secs => $3) "
                "WHERE id = $1 AND state IN ('scheduled', 'recording') "
                "AND (holder = '' OR holder = $2 OR lease_expires < now())",
                validUTF8(id), validUTF8(holder), static_cast<double>(ttl.count()));
            return r.affected_rows() == 1;
        });
    }

    Result<bool> renew(const std::string& id, const std::string& holder,
                       std::chrono::seconds ttl) override {
        return with("renew a recording's lease", [&](pqxx::connection& c) {
            pqxx::nontransaction w(c);
            // Expiry is not tested: a late holder may still extend its lease as long as nobody has
            // taken it over. False means the holder has changed or the row is gone.
            auto r = w.exec_params(
                "UPDATE recordings SET lease_expires = now() + make_interval(secs => $3) "
                "WHERE id = $1 AND holder = $2",
                validUTF8(id), validUTF8(holder), static_cast<double>(ttl.count()));
            return r.affected_rows() == 1;
        });
    }

    Status release(const std::string& id, const std::string& holder) override {
        return status(with("let a recording's lease go", [&](pqxx::connection& c) {
            pqxx::nontransaction w(c);
            // Matching on the holder keeps a process that lost its lease from clearing its
            // successor's.
            w.exec_params(
                "UPDATE recordings SET holder = '', lease_expires = '-infinity' "
                "WHERE id = $1 AND holder = $2",
                validUTF8(id), validUTF8(holder));
            return true;
        }));
    }

private:
    // Inserts the recording; `conflict` says what a row already there becomes.
    static pqxx::result write(pqxx::connection& c, const Recording& r,
                              const std::string& conflict) {
        pqxx::nontransaction w(c);
        return w.exec_params(std::string("INSERT INTO recordings (") + kColumns +
                                 ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                                 "$13, $14, $15, $16) " +
                                 conflict,
                             validUTF8(r.ID), validUTF8(r.Owner), validUTF8(r.Channel),
                             validUTF8(r.ChannelName), validUTF8(r.URL), validUTF8(r.Title),
                             r.Start, r.Stop, r.Every, validUTF8(r.State), validUTF8(r.Error),
                             validUTF8(r.VideoID), r.Gaps, r.GapSeconds, r.Bytes, r.LastMs);
    }

    template <class T>
    static Status status(const Result<T>& done) {
        return done ? Status{} : Status(fail(done.error()));
    }

    // Runs fn, which gives a plain value, on a pooled connection.
    template <class F>
    auto with(const char* what, F&& fn) -> Result<decltype(fn(std::declval<pqxx::connection&>()))> {
        using T = decltype(fn(std::declval<pqxx::connection&>()));
        // The lambda's declared return type turns fn's plain value into a Result<T>, the shape in
        // which PGDatabase::with() hands back failures as well.
        return db_->with(what, [&](pqxx::connection& c) -> Result<T> { return fn(c); });
    }

    const std::shared_ptr<PGDatabase> db_;
};

}  // namespace

std::shared_ptr<RecordingBook> newRecordingBookPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<RecordingBookPG>(std::move(db));
}

std::shared_ptr<RecordingBook> newRecordingBookPG(std::string url) {
    // Goes straight to a pool limited to two connections without openPGDatabase(), so the
    // recordings table must exist already.
    return newRecordingBookPG(std::make_shared<PGDatabase>(std::move(url), 2));
}
