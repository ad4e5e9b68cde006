// The interfaces through which handlers reach live channels, slideshows and saved IPTV playlists,
// so that the storage behind them can change without touching the handlers. The JSON document
// store implements all three; so does the PostgreSQL store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/records.h"

// Live channels, keyed by id.
class LiveStore {
public:
    virtual ~LiveStore() = default;
    // Newest Created first (ties by id).
    virtual std::vector<LiveChannel> listLive() const = 0;
    // The channel with exactly this id, or NotFound.
    [[nodiscard]] virtual Result<LiveChannel> getLive(const std::string& id) const = 0;
    // Inserts or replaces the channel under its ID.
    [[nodiscard]] virtual Status saveLive(const LiveChannel& channel) = 0;
    // Removes the channel when present; succeeds either way.
    [[nodiscard]] virtual Status deleteLive(const std::string& id) = 0;
};

// Slideshows, keyed by id.
class ShowStore {
public:
    virtual ~ShowStore() = default;
    // Newest Created first (ties by id).
    virtual std::vector<Slideshow> listShows() const = 0;
    // The slideshow with exactly this id, or NotFound.
    [[nodiscard]] virtual Result<Slideshow> getShow(const std::string& id) const = 0;
    // Inserts or replaces the slideshow under its ID.
    [[nodiscard]] virtual Status saveShow(const Slideshow& show) = 0;
};

// Saved IPTV playlists and their channels, both kept in the order they were stored.
class IPTVStore {
public:
    virtual ~IPTVStore() = default;
    // Newest Created first (ties keep the stored order).
    virtual std::vector<IPTVPlaylist> listIPTVPlaylists() const = 0;
    // The first playlist with this id in stored order.
    virtual std::optional<IPTVPlaylist> getIPTVPlaylist(const std::string& id) const = 0;
    // Replaces the playlist in place (or appends it) and replaces all of its channels with the
    // given ones, appended at the end. The caller sets the channels' PlaylistID.
    [[nodiscard]] virtual Status saveIPTVPlaylist(const IPTVPlaylist& playlist,
                                                  const std::vector<IPTVChannel>& channels) = 0;
    // The playlist's channels in stored order; group matches ignoring case, query is a
    // substring of "name group" ignoring case. Empty group or query means no filter.
    virtual std::vector<IPTVChannel> iptvChannelsFor(const std::string& playlistID,
                                                     const std::string& query,
                                                     const std::string& group) const = 0;
    // The first channel with this id in stored order.
    virtual std::optional<IPTVChannel> getIPTVChannel(const std::string& id) const = 0;
};
