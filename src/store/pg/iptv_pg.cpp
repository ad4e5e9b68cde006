/*
 * Keeps IPTV playlists and their channels in two tables whose position column holds the order of
 * each list. The reads return plain values with no room for an error, so their results pass
 * through orEmpty(); only the save reports a Status. A save writes the playlist's row and swaps
 * all its channels within one transaction, so a reader sees either the old set or the new one.
 */
#include "store/pg/pg_database.h"
#include "store/pg/pg_rows.h"
#include "store/pg/pg_store.h"

namespace {

class IPTVPG : public IPTVStore {
public:
    explicit IPTVPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    std::vector<IPTVPlaylist> listIPTVPlaylists() const override {
        return orEmpty(
            db_->with("list IPTV playlists",
                      [](pqxx::connection& c) -> Result<std::vector<IPTVPlaylist>> {
                          pqxx::read_transaction w(c);
                          std::vector<IPTVPlaylist> out;
                          // Newest first; playlists created at the same moment follow their list
                          // order.
                          for (const auto& row :
                               w.exec(std::string("SELECT ") + kPlaylistColumns +
                                      " FROM iptv_playlists ORDER BY created DESC, position")) {
                              out.push_back(playlistFrom(row));
                          }
                          return out;
                      }),
            "IPTV playlists");
    }

    // Should an id occur more than once, the lowest position wins, which is the same row whose
    // position saveIPTVPlaylist() reuses. No row gives nullopt.
    std::optional<IPTVPlaylist> getIPTVPlaylist(const std::string& id) const override {
        return orEmpty(db_->with("read an IPTV playlist",
                                 [&](pqxx::connection& c) -> Result<std::optional<IPTVPlaylist>> {
                                     pqxx::read_transaction w(c);
                                     auto r =
                                         w.exec_params(std::string("SELECT ") + kPlaylistColumns +
                                                           " FROM iptv_playlists WHERE id = $1 "
                                                           "ORDER BY position LIMIT 1",
                                                       clean(id));
                                     if (r.empty()) {
                                         return std::nullopt;
                                     }
                                     return playlistFrom(r[0]);
                                 }),
                       "IPTV playlist");
    }

    // The channels given replace all those the playlist had, so an empty vector leaves it with
    // none.
    Status saveIPTVPlaylist(const IPTVPlaylist& playlist,
                            const std::vector<IPTVChannel>& channels) override {
        return db_->with("save an IPTV playlist", [&](pqxx::connection& c) -> Status {
            // EXCLUSIVE mode lets plain SELECTs go on but makes a second save wait until this
            // transaction ends. Otherwise two saves could read the same maximum and take the same
            // positions.
            pqxx::work w(c);
            // One writer of the lists at a time: positions are taken from the end.
            w.exec("LOCK TABLE iptv_playlists, iptv_channels IN EXCLUSIVE MODE");
            // A known id keeps its position, so saving it again does not move the playlist. A new
            // one goes to the end: after 0, 1 and 2 it gets 3, and in an empty table coalesce
            // gives 0.
            auto at = w.exec_params(
                "SELECT position FROM iptv_playlists WHERE id = $1 ORDER BY position LIMIT 1",
                clean(playlist.ID));
            std::int64_t position =
                at.empty()
                    ? w.exec("SELECT coalesce(max(position) + 1, 0) FROM iptv_playlists")[0][0]
                          .as<std::int64_t>()
                    : at[0][0].as<std::int64_t>();
            putPlaylist(w, position, playlist);
            // pgExportDocument() skips the whole list unless this flag is set.
            putList(w, "iptv_playlists", true);
            // Must come before the next maximum is read. If this playlist held positions 3 and 4
            // of 0 to 4, the new channels start at 3 again; if it held 1 and 2, they start at 5
            // and the gap stays, which is harmless as positions serve only for order.
            w.exec_params("DELETE FROM iptv_channels WHERE playlist_id = $1", clean(playlist.ID));
            if (!channels.empty()) {
                std::int64_t next =
                    w.exec("SELECT coalesce(max(position) + 1, 0) FROM iptv_channels")[0][0]
                        .as<std::int64_t>();
                for (const auto& ch : channels) {
                    putChannel(w, next++, ch);
                }
                putList(w, "iptv_channels", true);
            }
            w.commit();
            return {};
        });
    }

    // An empty group or query sets no condition; when both are given a channel must meet both. The
    // group is compared whole and the query as a pattern. As the number of conditions varies, the
    // values are quoted into the text instead of being numbered parameters.
    std::vector<IPTVChannel> iptvChannelsFor(const std::string& playlistID,
                                             const std::string& query,
                                             const std::string& group) const override {
        return orEmpty(db_->with("list IPTV channels",
                                 [&](pqxx::connection& c) -> Result<std::vector<IPTVChannel>> {
                                     pqxx::read_transaction w(c);
                                     std::string sql = std::string("SELECT ") + kChannelColumns +
                                                       " FROM iptv_channels WHERE playlist_id = " +
                                                       w.quote(clean(playlistID));
                                     if (!group.empty()) {
                                         sql +=
                                             " AND group_key = " + w.quote(foldText(clean(group)));
                                     }
                                     if (!query.empty()) {
                                         // The order of the calls matters: the text is cleaned and
                                         // lower-cased first, then made into a pattern, and quoted
                                         // last so that the quoting covers the finished pattern.
                                         sql += " AND search_text LIKE " +
                                                w.quote(containsPattern(lowerText(clean(query))));
                                     }
                                     sql += " ORDER BY position";
                                     std::vector<IPTVChannel> out;
                                     for (const auto& row : w.exec(sql)) {
                                         out.push_back(channelFrom(row));
                                     }
                                     return out;
                                 }),
                       "IPTV channels");
    }

    // Looks through the channels of every playlist; if an id occurs more than once, the lowest
    // position wins.
    std::optional<IPTVChannel> getIPTVChannel(const std::string& id) const override {
        return orEmpty(db_->with("read an IPTV channel",
                                 [&](pqxx::connection& c) -> Result<std::optional<IPTVChannel>> {
                                     pqxx::read_transaction w(c);
                                     auto r =
                                         w.exec_params(std::string("SELECT ") + kChannelColumns +
                                                           " FROM iptv_channels WHERE id = $1 "
                                                           "ORDER BY position LIMIT 1",
                                                       clean(id));
                                     if (r.empty()) {
                                         return std::nullopt;
                                     }
                                     return channelFrom(r[0]);
                                 }),
                       "IPTV channel");
    }

private:
    std::shared_ptr<PGDatabase> db_;
};

}  // namespace

std::shared_ptr<IPTVStore> newIPTVPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<IPTVPG>(std::move(db));
}
