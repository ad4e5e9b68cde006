#include "store/pg/pg_database.h"
#include "store/pg/pg_rows.h"
#include "store/pg/pg_store.h"

namespace {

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

}  // namespace

std::shared_ptr<ShowStore> newShowsPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<ShowsPG>(std::move(db));
}
