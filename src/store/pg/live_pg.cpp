/*
 * Stores live channels one row per key, over a shared pool. Each method borrows a connection for
 * one short transaction. Listing has no way to return an error and goes through orEmpty(), while
 * the single read, the save and the removal hand theirs to the caller.
 */
#include "store/pg/pg_database.h"
#include "store/pg/pg_rows.h"
#include "store/pg/pg_store.h"

namespace {

class LivePG : public LiveStore {
public:
    explicit LivePG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    std::vector<LiveChannel> listLive() const override {
        return orEmpty(db_->with("list live channels",
                                 [](pqxx::connection& c) -> Result<std::vector<LiveChannel>> {
                                     pqxx::read_transaction w(c);
                                     std::vector<LiveChannel> out;
                                     // Newest first, with the key as tie-break so that channels
                                     // created at the same moment keep a steady order between
                                     // calls.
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
                // A missing row becomes the error that isNotFound() recognises, so callers can
                // tell it from a database failure.
                return fail(errNotFound());
            }
            return liveFrom(r[0]);
        });
    }

    Status saveLive(const LiveChannel& channel) override {
        return db_->with("save a live channel", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            // The channel's own ID is the row's key, the one getLive() and deleteLive() look for.
            putLive(w, channel.ID, channel);
            w.commit();
            return {};
        });
    }

    // Removing an id that has no row succeeds too, so a repeated call does no harm.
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

}  // namespace

std::shared_ptr<LiveStore> newLivePG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<LivePG>(std::move(db));
}
