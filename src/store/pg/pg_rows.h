// How this folder's tables hold each record: the columns read and the row written.
#pragma once

#include <cstdint>
#include <pqxx/pqxx>
#include <string>

#include "store/records.h"

inline constexpr const char* kVideoColumns =
    "key, id, title, description, channel, category, duration, views, thumb, src, shelf, "
    "status, owner, created";

inline constexpr const char* kUserColumns = "key, username, password, name, role";

inline constexpr const char* kLiveColumns =
    "key, id, title, description, playback, source, kind, owner, created";

inline constexpr const char* kShowColumns =
    "key, id, title, owner, slides::text, music, seconds, created";

inline constexpr const char* kPlaylistColumns =
    "id, name, source, epg, kind, count, owner, created";

inline constexpr const char* kChannelColumns =
    "id, playlist_id, name, \"group\", logo, url, kind, tvg_id, tvg_name";

Video videoFrom(const pqxx::row& r);
// Inserts or replaces the title under key, with the texts the listing compares.
void putVideo(pqxx::work& w, const std::string& key, const Video& raw);
User userFrom(const pqxx::row& r);
void putUser(pqxx::work& w, const std::string& key, const User& u);
LiveChannel liveFrom(const pqxx::row& r);
void putLive(pqxx::work& w, const std::string& key, const LiveChannel& l);
Slideshow showFrom(const pqxx::row& r);
void putShow(pqxx::work& w, const std::string& key, const Slideshow& s);
IPTVPlaylist playlistFrom(const pqxx::row& r);
void putPlaylist(pqxx::work& w, std::int64_t position, const IPTVPlaylist& p);
IPTVChannel channelFrom(const pqxx::row& r);
void putChannel(pqxx::work& w, std::int64_t position, const IPTVChannel& raw);
// Whether a list has been set, kept beside its rows.
void putList(pqxx::work& w, const char* name, bool present);
// The LIKE pattern that matches text containing s.
std::string containsPattern(const std::string& s);
