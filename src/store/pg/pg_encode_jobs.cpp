/*
 * Keeps a queue of encode jobs in a table from which workers of several processes take work. A job
 * waits, becomes 'preparing' when claim() gives it to a holder under a lease, is kept by renew()
 * and ends through finish(); cancel() and retry() act on it from outside. renew() and finish()
 * match id, holder and state together, so a worker whose job has gone to another holder cannot
 * write over it. get() answers from a cache in this process, and put(), claim(), finish(),
 * cancel() and retry() drop the entry of the job they handle.
 */
#include "store/pg/pg_encode_jobs.h"

#include <chrono>
#include <map>
#include <mutex>
#include <pqxx/pqxx>

#include "store/pg/pg_database.h"

namespace {

// The order is that of the indices in recordFrom(), so the two change together. A null holder is
// turned into empty text, since the client library throws when asked to convert null to a string.
constexpr const char* kColumns =
    "id, source, owner, state, error, playback, hls, poster, seconds, done, seconds_left, "
    "queued, coalesce(holder, ''), runs";

EncodeRecord recordFrom(const pqxx::row& r) {
    EncodeRecord e;
    e.ID = r[0].as<std::string>();
    e.Source = r[1].as<std::string>();
    e.Owner = r[2].as<std::string>();
    e.State = r[3].as<std::string>();
    e.Error = r[4].as<std::string>();
    e.Playback = r[5].as<std::string>();
    e.HLS = r[6].as<std::string>();
    e.Poster = r[7].as<std::string>();
    e.Seconds = r[8].as<double>();
    e.Done = r[9].as<double>();
    e.SecondsLeft = r[10].as<double>();
    e.Queued = r[11].as<int64_t>();
    e.Holder = r[12].as<std::string>();
    e.Runs = r[13].as<int>();
    return e;
}

double secondsOf(std::chrono::seconds d) { return static_cast<double>(d.count()); }

class EncodeQueuePG : public EncodeQueue {
public:
    explicit EncodeQueuePG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    // Saving an id again starts the job afresh: outputs, progress, holder, cancel request and run
    // count are cleared, and a new number from the sequence behind the queued column puts it at
    // the back of the queue.
    Status put(const EncodeRecord& job) override {
        return with("save an encode job", [&](pqxx::connection& c) -> Status {
            pqxx::nontransaction w(c);
            w.exec_params(
                "INSERT INTO encode_jobs (id, source, owner, state, error) "
                "VALUES ($1, $2, $3, $4, $5) "
                "ON CONFLICT (id) DO UPDATE SET source = excluded.source, owner = "
                "excluded.owner, state = excluded.state, error = excluded.error, playback = '', "
                "hls = '', poster = '', seconds = 0, done = 0, seconds_left = -1, holder = NULL, "
                "expires = NULL, cancel_asked = false, runs = 0, "
                "queued = nextval('encode_jobs_queued_seq')",
                clean(job.ID), clean(job.Source), clean(job.Owner), clean(job.State),
                clean(job.Error));
            forget(job.ID);
            return {};
        });
    }

    // Takes the job with the lowest queue number that is waiting or whose lease has run out; an
    // empty value means there is none. SKIP LOCKED makes workers that ask at once pass over a row
    // another is taking, so they neither wait nor get the same job. Choosing and marking are one
    // statement, so no transaction is needed around them. A job whose lease ran out on its first
    // run comes back with Runs at 2.
    Result<std::optional<EncodeRecord>> claim(const std::string& holder,
                                              std::chrono::seconds lease) override {
        return with("take an encode job",
                    [&](pqxx::connection& c) -> Result<std::optional<EncodeRecord>> {
                        pqxx::nontransaction w(c);
                        // A job cancelled while its holder was gone ends here, not in a worker.
                        w.exec(
                            "UPDATE encode_jobs SET state = 'failed', error = 'Cancelled', "
                            "holder = NULL WHERE state = 'preparing' AND cancel_asked AND "
                            "expires < now()");
                        // Must follow the statement above: a cancelled job whose lease has expired
                        // would match here as well and be handed to a worker.
                        auto r = w.exec_params(
                            std::string("UPDATE encode_jobs SET state = 'preparing', holder = $1, "
                                        "expires = now() + make_interval(secs => $2), done = 0, "
                                        "seconds_left = -1, runs = runs + 1 "
                                        "WHERE id = (SELECT id FROM encode_jobs WHERE state = "
                                        "'waiting' OR (state = 'preparing' AND expires < now()) "
                                        "ORDER BY queued LIMIT 1 FOR UPDATE SKIP LOCKED) "
                                        "RETURNING ") +
                                kColumns,
                            clean(holder), secondsOf(lease));
                        if (r.empty()) {
                            return std::optional<EncodeRecord>();
                        }
                        EncodeRecord job = recordFrom(r[0]);
                        forget(job.ID);
                        return std::optional<EncodeRecord>(std::move(job));
                    });
    }

    // The lease is counted from now, not from its old end: with 30 seconds, a renewal 20 seconds
    // after the claim lasts until second 50. Lost means the job is no longer this holder's, for
    // example because another claimed it after the lease expired. An expired lease that no one
    // took is still renewed.
    Result<EncodeLease> renew(const std::string& id, const std::string& holder,
                              std::chrono::seconds lease, double done,
                              double secondsLeft) override {
        return with("renew an encode job's lease", [&](pqxx::connection& c) -> Result<EncodeLease> {
            pqxx::nontransaction w(c);
            auto r = w.exec_params(
                "UPDATE encode_jobs SET expires = now() + make_interval(secs => $3), done = $4, "
                "seconds_left = $5 WHERE id = $1 AND holder = $2 AND state = 'preparing' "
                "RETURNING cancel_asked",
                clean(id), clean(holder), secondsOf(lease), done, secondsLeft);
            if (r.empty()) {
                return EncodeLease::Lost;
            }
            // The lease has been extended in both cases, so a worker asked to cancel still holds
            // the job while it stops.
            return r[0][0].as<bool>() ? EncodeLease::CancelAsked : EncodeLease::Held;
        });
    }

    // Writes only while the job is still this holder's; otherwise no row matches, the job stays as
    // it is and the call still succeeds.
    Status finish(const std::string& id, const std::string& holder,
                  const EncodeRecord& end) override {
        return with("save how an encode ended", [&](pqxx::connection& c) -> Status {
            pqxx::nontransaction w(c);
            // Handed back, it waits where it stood in the queue; the holder stays as the one
            // that ran it last.
            w.exec_params(
                "UPDATE encode_jobs SET state = $3, error = $4, playback = $5, hls = $6, "
                "poster = $7, seconds = $8, done = 0, seconds_left = -1, expires = NULL, "
                "cancel_asked = false WHERE id = $1 AND holder = $2 AND state = 'preparing'",
                clean(id), clean(holder), clean(end.State), clean(end.Error), clean(end.Playback),
                clean(end.HLS), clean(end.Poster), end.Seconds);
            forget(id);
            return {};
        });
    }

    Status cancel(const std::string& id) override {
        return with("cancel an encode job", [&](pqxx::connection& c) -> Status {
            pqxx::nontransaction w(c);
            // The right-hand sides see the row as it was before the UPDATE, so the second CASE and
            // cancel_asked still test the old state. A waiting job fails at once; a preparing one
            // keeps its state and gets the flag, which its holder learns from renew().
            auto r = w.exec_params(
                "UPDATE encode_jobs SET state = CASE WHEN state = 'waiting' THEN 'failed' ELSE "
                "state END, error = CASE WHEN state = 'waiting' THEN 'Cancelled' ELSE error END, "
                "cancel_asked = (state = 'preparing') WHERE id = $1 AND state IN ('waiting', "
                "'preparing') RETURNING id",
                clean(id));
            forget(id);
            if (!r.empty()) {
                return {};
            }
            return missingOr(w, id, "the job is not waiting");
        });
    }

    // Puts a failed job that has a source at the back of the queue. Its run count goes on from
    // before, whereas put() sets it to zero.
    Status retry(const std::string& id) override {
        return with("retry an encode job", [&](pqxx::connection& c) -> Status {
            pqxx::nontransaction w(c);
            auto r = w.exec_params(
                "UPDATE encode_jobs SET state = 'waiting', error = '', cancel_asked = false, "
                "queued = nextval('encode_jobs_queued_seq') "
                "WHERE id = $1 AND state = 'failed' AND source <> '' RETURNING id",
                clean(id));
            forget(id);
            if (!r.empty()) {
                return {};
            }
            return missingOr(w, id, "only a failed job is tried again");
        });
    }

    // The lock is not held during the query, so a slow read does not hold up answers from the
    // cache. An id with no job is remembered too, for a second; a failed read is not.
    Result<std::optional<EncodeRecord>> get(const std::string& id) const override {
        const auto now = std::chrono::steady_clock::now();
        {
            std::scoped_lock lock(cacheMu_);
            if (auto it = seen_.find(id); it != seen_.end() && it->second.until > now) {
                return it->second.job;
            }
        }
        auto found = with(
            "read an encode job", [&](pqxx::connection& c) -> Result<std::optional<EncodeRecord>> {
                pqxx::read_transaction w(c);
                auto r = w.exec_params(
                    std::string("SELECT ") + kColumns + " FROM encode_jobs WHERE id = $1",
                    clean(id));
                if (r.empty()) {
                    return std::optional<EncodeRecord>();
                }
                return std::optional<EncodeRecord>(recordFrom(r[0]));
            });
        if (found) {
            // Pages that list many titles ask for each one. A ready job changes only when this
            // process saves it again; others are read again after a second.
            const bool ready = *found && (*found)->State == kEncodeReady;
            std::scoped_lock lock(cacheMu_);
            // Ready entries do not expire, so this bounds the memory: past 10000 entries the whole
            // map is emptied and fills again from the table.
            if (seen_.size() > 10000) {
                seen_.clear();
            }
            seen_[id] = {*found, ready ? std::chrono::steady_clock::time_point::max()
                                       : now + std::chrono::seconds(1)};
        }
        return found;
    }

    Result<std::vector<EncodeRecord>> all() const override {
        return with("list encode jobs",
                    [&](pqxx::connection& c) -> Result<std::vector<EncodeRecord>> {
                        pqxx::read_transaction w(c);
                        std::vector<EncodeRecord> out;
                        for (const auto& row : w.exec(std::string("SELECT ") + kColumns +
                                                      " FROM encode_jobs ORDER BY queued")) {
                            out.push_back(recordFrom(row));
                        }
                        return out;
                    });
    }

    bool shared() const override { return true; }

private:
    // Runs fn on the queue's connection, opening it first when there is none or it broke; a
    // statement on a connection found broken is tried once more on a new one.
    template <class F>
    auto with(const char* what, F&& fn) const -> decltype(fn(std::declval<pqxx::connection&>())) {
        return db_->with(what, std::forward<F>(fn));
    }

    // Tells apart the two reasons an UPDATE matched nothing: there is no such row, or its state
    // does not allow the change, for which why is the message.
    static Status missingOr(pqxx::nontransaction& w, const std::string& id, const char* why) {
        auto r = w.exec_params("SELECT 1 FROM encode_jobs WHERE id = $1", clean(id));
        return fail(r.empty() ? ErrorCode::NotFound : ErrorCode::Invalid,
                    r.empty() ? "no such job" : why);
    }

    void forget(const std::string& id) const {
        std::scoped_lock lock(cacheMu_);
        seen_.erase(id);
    }

    // An empty job records that the table had none; the entry is used only before until.
    struct Seen {
        std::optional<EncodeRecord> job;
        std::chrono::steady_clock::time_point until;
    };

    const std::shared_ptr<PGDatabase> db_;
    mutable std::mutex cacheMu_;
    mutable std::map<std::string, Seen> seen_;  // guarded by cacheMu_
};

}  // namespace

std::shared_ptr<EncodeQueue> newEncodeQueuePG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<EncodeQueuePG>(std::move(db));
}

// Makes a pool of its own with at most two connections; a third call at the same moment waits
// until one is given back.
std::shared_ptr<EncodeQueue> newEncodeQueuePG(std::string url) {
    return newEncodeQueuePG(std::make_shared<PGDatabase>(std::move(url), 2));
}
