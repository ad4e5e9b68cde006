#include "store/pg/pg_database.h"
#include "store/pg/pg_rows.h"
#include "store/pg/pg_store.h"

namespace {

// Settings documents, read through on every call so that a change saved by one process is what
// the next read anywhere sees.
class SettingsPG : public SettingsDocuments {
public:
    explicit SettingsPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    Result<std::string> read(const std::string& name) const override {
        return db_->with(
            "read a settings document", [&](pqxx::connection& c) -> Result<std::string> {
                pqxx::read_transaction w(c);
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

}  // namespace

std::shared_ptr<SettingsDocuments> newSettingsPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<SettingsPG>(std::move(db));
}
