// Adding an M3U playlist by address or uploaded file (/iptv/import).
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "http/request.h"
#include "http/response.h"

struct App;
class IPTVStore;

// The import form as submitted.
struct iptvImportForm {
    std::string rightsAgree;
    std::string name;
    std::string url;
    std::string epg;
    std::string kind;
    bool hasFile = false;  // a file part with a file name was sent
    std::string fileName;
    std::string fileText;  // at most kIPTVMaxPlaylistBytes of it
};

using playlistFetch = std::function<Result<std::string>(const std::string& url)>;

// The member importing: re-imports only ever update their own playlists (the super user's
// also the public one).
struct iptvImporter {
    std::string username;
    bool isSuper = false;
};

// Saves the playlist of a submitted form for `owner`: a re-import of the same source among the
// owner's playlists keeps the playlist's id, creation time, name and guide, and the ids of
// channels whose URL is unchanged; the same source in someone else's playlist makes a new one.
// Gives the playlist id, or an error whose message is the text the form shows.
// `onGuide` is called with the guide URL when there is one.
[[nodiscard]] Result<std::string> importIPTVPlaylist(
    IPTVStore& db, iptvImportForm form, const iptvImporter& owner, const playlistFetch& fetch,
    const std::function<void(const std::string&)>& onGuide);

// GET shows the form; POST imports and redirects to the playlist. Members only.
[[nodiscard]] Status handleIPTVImport(App& app, const Request& r, ResponseWriter& w);
