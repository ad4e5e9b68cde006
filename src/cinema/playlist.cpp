/*
 * Answers each playlist call with a fixed empty result and ignores the arguments: no items, no
 * URL, and false for both format checks. Nothing is fetched, read from the store or kept between
 * calls.
 */
#include "cinema/playlist.h"

#include "http/address_guard.h"
#include "http/request.h"
#include "store/interfaces.h"

playItem itemFromVideo(const Video&) { return {}; }
playItem itemFromSrc(std::string_view, std::string_view) { return {}; }
// An empty JSON array rather than an empty string, so the text still parses as a list.
std::string marshalQueue(const std::vector<playItem>&) { return "[]"; }
bool isHLS(std::string_view) { return false; }
bool isPlainM3U(std::string_view) { return false; }
std::vector<playItem> parseM3U(std::string_view, std::string_view) { return {}; }
std::optional<std::string> safePlaylistURL(std::string_view) { return std::nullopt; }
std::optional<std::string> safePlaylistURL(std::string_view, const AddressPolicy&) {
    return std::nullopt;
}
std::vector<playItem> fetchM3U(const Context&, std::string_view) { return {}; }
std::vector<playItem> libraryPlaylist(const Context&, const MediaStore&, std::string_view,
                                      const std::optional<User>&) {
    return {};
}
std::string buildWatchQueue(const Request&, const MediaStore&, const Video*,
                            const std::optional<User>&) {
    return "[]";
}
