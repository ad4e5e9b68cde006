#include "store/pg/pg_database.h"
#include "store/pg/pg_rows.h"
#include "store/pg/pg_store.h"

namespace {

// Viewing positions: one row per account and title; seq orders an account's rows by when they
// were saved, newest highest, so the list reads as the file store's does.
class ProgressPG : public ProgressStore {
public:
    explicit ProgressPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    Status save(const std::string& username, const WatchPosition& p) override {
        return db_->with("save a viewing position", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            w.exec_params(
                "INSERT INTO watch_positions (username, video_id, position, duration, updated) "
                "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (username, video_id) DO UPDATE SET "
                "position = EXCLUDED.position, duration = EXCLUDED.duration, "
                "updated = EXCLUDED.updated, seq = nextval('watch_positions_seq')",
                clean(username), clean(p.videoID), p.position, p.duration, p.updated);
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
    static WatchPosition positionFrom(const pqxx::row& r) {
        return WatchPosition{r[0].as<std::string>(), r[1].as<double>(), r[2].as<double>(),
                             r[3].as<std::int64_t>()};
    }

    std::shared_ptr<PGDatabase> db_;
};

}  // namespace

std::shared_ptr<ProgressStore> newProgressPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<ProgressPG>(std::move(db));
}
