/*
 * Opens the PostgreSQL pool once the schema is migrated, and runs two small probes through it: a
 * ping and a reading of the applied schema version.
 */
#include "store/pg/pg_database.h"
#include "store/pg/pg_store.h"

Error dbError(const char* what, const std::exception& e) {
    return Error{ErrorCode::Unavailable, std::string("database: ") + what + ": " + e.what()};
}

Result<std::shared_ptr<PGDatabase>> openPGDatabase(const std::string& url, std::size_t poolSize) {
    if (auto migrated = migrate(url); !migrated) {
        return fail(migrated.error());
    }
    return std::make_shared<PGDatabase>(url, poolSize == 0 ? 1 : poolSize);
}

Status pgPing(PGDatabase& db) {
    return db.with("ping", [](pqxx::connection& c) -> Status {
        pqxx::nontransaction w(c);
        w.exec("SELECT 1");
        return {};
    });
}

Result<int> pgAppliedVersion(PGDatabase& db) {
    return db.with("read the schema version", [](pqxx::connection& c) -> Result<int> {
        pqxx::read_transaction w(c);
        // max() over an empty table is NULL, which as<int>() would throw on; coalesce makes it
        // version 0.
        return w.exec("SELECT coalesce(max(version), 0) FROM schema_migrations")[0][0].as<int>();
    });
}
