/*
 * Moves whole data sets between the tables and memory: a document of records, or a site that adds
 * watch positions and settings. An import empties the tables and fills them again in one
 * transaction, so a failure before the commit keeps the old rows. An export reads ordered rows
 * back into maps and lists; the site export takes the document first, then reads the rest in a
 * second transaction. The record_lists table tells an IPTV list that is absent from one that is
 * merely empty.
 */
#include "store/pg/pg_database.h"
#include "store/pg/pg_rows.h"
#include "store/pg/pg_store.h"

namespace {

// Both the emptiness test and the TRUNCATE are built from these names, so a table added here is
// wiped by each import and needs its own refill in replaceRecords().
constexpr const char* kRecordTables[] = {"users",       "videos",         "live_channels",
                                         "slideshows",  "iptv_playlists", "iptv_channels",
                                         "record_lists"};

}  // namespace

// EXISTS stops at the first row of a table, so a large library costs no full count. The six tests
// joined by OR come back as one boolean.
Result<bool> pgHasRecords(PGDatabase& db) {
    return db.with("count records", [](pqxx::connection& c) -> Result<bool> {
        pqxx::read_transaction w(c);
        std::string sql = "SELECT ";
        bool first = true;
        for (const char* table : kRecordTables) {
            // These rows only say whether a list is present, even an empty one, so they are no
            // sign of a record.
            if (std::string_view(table) == "record_lists") {
                continue;
            }
            sql += first ? "" : " OR ";
            sql += std::string("EXISTS (SELECT 1 FROM ") + table + ")";
            first = false;
        }
        return w.exec(sql)[0][0].as<bool>();
    });
}

namespace {

// Every record of the document in place of the tables' rows, inside the caller's transaction.
void replaceRecords(pqxx::work& w, const dbFile& doc) {
    std::string truncate = "TRUNCATE ";
    for (const char* table : kRecordTables) {
        truncate += table;
        // Compares pointers, not text: table is copied out of this same array, so just the last
        // entry matches and gets no comma after it.
        truncate += table == std::end(kRecordTables)[-1] ? "" : ", ";
    }
    // PostgreSQL undoes a TRUNCATE when its transaction rolls back. It also locks the tables until
    // that transaction ends, so other sessions' queries on them wait for the whole import.
    w.exec(truncate);
    for (const auto& [key, u] : doc.Users) {
        putUser(w, key, u);
    }
    for (const auto& [key, v] : doc.Videos) {
        putVideo(w, key, v);
    }
    for (const auto& [key, l] : doc.Live) {
        putLive(w, key, l);
    }
    for (const auto& [key, show] : doc.Shows) {
        putShow(w, key, show);
    }
    // The flag is written for an absent list too. An empty list gives true with no rows after it,
    // an absent one false.
    putList(w, "iptv_playlists", doc.IPTVPlaylists.has_value());
    if (doc.IPTVPlaylists) {
        std::int64_t position = 0;
        for (const auto& p : *doc.IPTVPlaylists) {
            putPlaylist(w, position++, p);
        }
    }
    putList(w, "iptv_channels", doc.IPTVChannels.has_value());
    if (doc.IPTVChannels) {
        std::int64_t position = 0;
        for (const auto& ch : *doc.IPTVChannels) {
            putChannel(w, position++, ch);
        }
    }
}

}  // namespace

// Replaces the records alone; watch positions and settings are emptied only by pgImportSite().
Status pgImportDocument(PGDatabase& db, const dbFile& doc) {
    return db.with("import", [&](pqxx::connection& c) -> Status {
        pqxx::work w(c);
        replaceRecords(w, doc);
        w.commit();
        return {};
    });
}

Result<dbFile> pgExportDocument(PGDatabase& db) {
    return db.with("export", [](pqxx::connection& c) -> Result<dbFile> {
        // One snapshot for every table.
        pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> w(c);
        dbFile doc;
        for (const auto& row :
             w.exec(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY key")) {
            // The end() hint makes each insert cheap while keys arrive in the map's own order. A
            // database collation that sorts otherwise costs time, not correctness.
            doc.Users.insert_or_assign(doc.Users.end(), row[0].as<std::string>(), userFrom(row));
        }
        for (const auto& row :
             w.exec(std::string("SELECT ") + kVideoColumns + " FROM videos ORDER BY key")) {
            doc.Videos.insert_or_assign(doc.Videos.end(), row[0].as<std::string>(), videoFrom(row));
        }
        for (const auto& row :
             w.exec(std::string("SELECT ") + kLiveColumns + " FROM live_channels ORDER BY key")) {
            doc.Live.insert_or_assign(doc.Live.end(), row[0].as<std::string>(), liveFrom(row));
        }
        for (const auto& row :
             w.exec(std::string("SELECT ") + kShowColumns + " FROM slideshows ORDER BY key")) {
            doc.Shows.insert_or_assign(doc.Shows.end(), row[0].as<std::string>(), showFrom(row));
        }
        // A list with no row in record_lists stays absent from the document, whatever its own
        // table holds.
        bool playlists = false;
        bool channels = false;
        for (const auto& row : w.exec("SELECT name, present FROM record_lists")) {
            auto name = row[0].as<std::string>();
            (name == "iptv_playlists" ? playlists : channels) = row[1].as<bool>();
        }
        if (playlists) {
            doc.IPTVPlaylists.emplace();
            for (const auto& row : w.exec(std::string("SELECT ") + kPlaylistColumns +
                                          " FROM iptv_playlists ORDER BY position")) {
                doc.IPTVPlaylists->push_back(playlistFrom(row));
            }
        }
        if (channels) {
            doc.IPTVChannels.emplace();
            for (const auto& row : w.exec(std::string("SELECT ") + kChannelColumns +
                                          " FROM iptv_channels ORDER BY position")) {
                doc.IPTVChannels->push_back(channelFrom(row));
            }
        }
        w.commit();
        return doc;
    });
}

Result<PGSite> pgExportSite(PGDatabase& db) {
    auto records = pgExportDocument(db);
    if (!records) {
        return fail(records.error());
    }
    return db.with("export", [&](pqxx::connection& c) -> Result<PGSite> {
        pqxx::read_transaction w(c);
        PGSite site{*std::move(records), {}, {}};
        // Within a user the highest seq comes first, and push_back keeps that order in the vector.
        for (const auto& r :
             w.exec("SELECT username, video_id, position, duration, updated FROM watch_positions "
                    "ORDER BY username, seq DESC")) {
            site.positions[r[0].as<std::string>()].push_back(
                WatchPosition{r[1].as<std::string>(), r[2].as<double>(), r[3].as<double>(),
                              r[4].as<std::int64_t>()});
        }
        for (const auto& r : w.exec("SELECT name, body FROM settings_documents ORDER BY name")) {
            site.settings.emplace(r[0].as<std::string>(), r[1].as<std::string>());
        }
        return site;
    });
}

Status pgImportSite(PGDatabase& db, const PGSite& site) {
    return db.with("import", [&](pqxx::connection& c) -> Status {
        pqxx::work w(c);
        replaceRecords(w, site.records);
        // Shares the transaction of replaceRecords(), so records, positions and settings change
        // together or not at all.
        w.exec("TRUNCATE watch_positions, settings_documents");
        for (const auto& [user, list] : site.positions) {
            // Oldest first: each row's sequence number then keeps the list's order.
            for (auto p = list.rbegin(); p != list.rend(); ++p) {
                // A list A, B, C is inserted as C, B, A with rising sequence numbers, so the
                // export's seq DESC gives A, B, C again. A user and video pair that is already
                // there is skipped instead of failing the import.
                w.exec_params(
                    "INSERT INTO watch_positions (username, video_id, position, duration, updated) "
                    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (username, video_id) DO NOTHING",
                    clean(user), clean(p->videoID), p->position, p->duration, p->updated);
            }
        }
        for (const auto& [name, body] : site.settings) {
            w.exec_params("INSERT INTO settings_documents (name, body) VALUES ($1, $2)",
                          clean(name), clean(body));
        }
        w.commit();
        return {};
    });
}
