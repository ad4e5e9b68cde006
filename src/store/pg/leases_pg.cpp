/*
 * Keeps one lease row per channel, naming its holder and when it expires. take() claims a row and
 * renew() extends it, release() lets it lapse at once but leaves it for expired() to list, and
 * finish() removes it. Each call is a single statement, atomic by itself, so the writes need no
 * explicit transaction.
 */
#include "store/pg/pg_database.h"
#include "store/pg/pg_rows.h"
#include "store/pg/pg_store.h"

namespace {

// The database's clock decides expiry, so that the processes' clocks need not agree.
class RestreamLeasesPG : public RestreamLeases {
public:
    explicit RestreamLeasesPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    Result<bool> take(const std::string& channel, const std::string& holder,
                      std::chrono::seconds ttl) override {
        return db_->with("take a restream lease", [&](pqxx::connection& c) -> Result<bool> {
            pqxx::nontransaction w(c);
            // The insert wins a channel without a row. On a conflict the update goes through only
            // if the old lease has run out or belongs to this same holder. While A has 30 seconds
            // left, B gets no row back and so false, but A gets true and a fresh expiry.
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

    // Never creates a row, unlike take(). Only the holder is tested, so a lapsed lease can still
    // be renewed until someone else takes it or it is deleted.
    Result<bool> renew(const std::string& channel, const std::string& holder,
                       std::chrono::seconds ttl) override {
        return db_->with("renew a restream lease", [&](pqxx::connection& c) -> Result<bool> {
            pqxx::nontransaction w(c);
            auto r = w.exec_params(
                "UPDATE restream_leases SET expires = now() + make_interval(secs => $3) "
                "WHERE channel_id = $1 AND holder = $2",
                clean(channel), clean(holder), static_cast<double>(ttl.count()));
            return r.affected_rows() == 1;
        });
    }

    Status release(const std::string& channel, const std::string& holder) override {
        return run("release a restream lease",
                   "UPDATE restream_leases SET expires = now() - interval '1 second' "
                   "WHERE channel_id = $1 AND holder = $2",
                   channel, holder);
    }

    Status finish(const std::string& channel, const std::string& holder) override {
        return run("end a restream lease",
                   "DELETE FROM restream_leases WHERE channel_id = $1 AND holder = $2", channel,
                   holder);
    }

    // The lease that lapsed longest ago comes first.
    Result<std::vector<std::string>> expired() const override {
        return db_->with(
            "list expired restream leases",
            [&](pqxx::connection& c) -> Result<std::vector<std::string>> {
                pqxx::read_transaction w(c);
                std::vector<std::string> out;
                for (const auto& row : w.exec("SELECT channel_id FROM restream_leases "
                                              "WHERE expires < now() ORDER BY expires")) {
                    out.push_back(row[0].as<std::string>());
                }
                return out;
            });
    }

private:
    // Succeeds even when no row matches: a caller that has lost the lease changes nothing of the
    // new holder's.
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

}  // namespace

std::shared_ptr<RestreamLeases> newRestreamLeasesPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<RestreamLeasesPG>(std::move(db));
}
