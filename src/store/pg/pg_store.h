// Records in PostgreSQL: titles and accounts behind the same repository interfaces as the JSON
// document, the schema and its migrations, and moving a whole document in and out. The client
// library's headers stay inside this folder (pg_database.h and pg_rows.h are its own).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/settings_documents.h"
#include "store/document_codec.h"
#include "store/interfaces.h"
#include "store/pg/recent_figure.h"
#include "store/progress_store.h"
#include "store/record_stores.h"
#include "store/restream_leases.h"

// A database: its address and a small pool of connections. Safe to share between threads.
class PGDatabase;

// The newest schema version this build knows.
int pgSchemaVersion();

// Connects to url ("postgresql://user:password@host:port/database" or a key=value string),
// applies the migrations the database has not had yet and keeps up to poolSize connections
// open. Several processes may start at once: one applies the migrations while the others wait
// on an advisory lock. Fails (Unavailable) when the database cannot be reached or migrated.
[[nodiscard]] Result<std::shared_ptr<PGDatabase>> openPGDatabase(const std::string& url,
                                                                 std::size_t poolSize = 8);
// Whether the database answers a query now.
[[nodiscard]] Status pgPing(PGDatabase& db);
// The schema version the database is at.
[[nodiscard]] Result<int> pgAppliedVersion(PGDatabase& db);

// Titles in the videos table: listing rules done in SQL over indexed columns, each view one
// atomic UPDATE. The figures summed over the whole table (count(), catalogGaps(), totals()) are
// counted at most once per kFigureMaxAge of `clock` (the steady clock when empty), and afresh
// after this store saves or removes a title; another process's changes show within that time.
std::shared_ptr<MediaStore> newMediaPG(std::shared_ptr<PGDatabase> db, SteadyClock clock = {});
// Accounts in the users table.
std::shared_ptr<UserStore> newUsersPG(std::shared_ptr<PGDatabase> db);

// Live channels, slideshows and saved IPTV playlists with their channels.
std::shared_ptr<LiveStore> newLivePG(std::shared_ptr<PGDatabase> db);
std::shared_ptr<ShowStore> newShowsPG(std::shared_ptr<PGDatabase> db);
std::shared_ptr<IPTVStore> newIPTVPG(std::shared_ptr<PGDatabase> db);
// Who restreams which live channel, in the restream_leases table.
std::shared_ptr<RestreamLeases> newRestreamLeasesPG(std::shared_ptr<PGDatabase> db);

// Viewing positions, each account keeping its newest kMaxPositionsPerAccount.
std::shared_ptr<ProgressStore> newProgressPG(std::shared_ptr<PGDatabase> db);
// The settings files, each a row keyed by its file name.
std::shared_ptr<SettingsDocuments> newSettingsPG(std::shared_ptr<PGDatabase> db);

// Whether the database holds any record of any kind.
[[nodiscard]] Result<bool> pgHasRecords(PGDatabase& db);
// Replaces every record in the database with the document's, in one transaction.
[[nodiscard]] Status pgImportDocument(PGDatabase& db, const dbFile& doc);
// Every record of the database as a document; a document imported and exported again is equal
// to the one imported.
[[nodiscard]] Result<dbFile> pgExportDocument(PGDatabase& db);

// Everything a site keeps in the database, for backups: the records, every account's viewing
// positions (most recently saved first) and every settings document by name.
struct PGSite {
    dbFile records;
    std::map<std::string, std::vector<WatchPosition>> positions;
    std::map<std::string, std::string> settings;
};
[[nodiscard]] Result<PGSite> pgExportSite(PGDatabase& db);
// Replaces all of it in one transaction: on a failure the database is as it was.
[[nodiscard]] Status pgImportSite(PGDatabase& db, const PGSite& site);
