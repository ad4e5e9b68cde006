// Watch queues: the ordered list of things a watch page plays, handed to the page's script as
// one JSON array. The first entry is the page's own title (the "feature"); the rest come from a
// library playlist (?playlist=id,id,...) or from a remote plain M3U list of videos.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "store/document_store.h"

class HttpClient;

class MediaStore;
class Request;
struct AddressPolicy;

// One queue entry. Encoded with the JSON keys id, title, kind, src, embed, role in this order,
// all always present.
struct playItem {
    std::string ID;     // library title id, or the embed id of an M3U entry
    std::string Title;  // display title
    std::string Kind;   // "youtube", "youtube-pl", "twitch", "hls" or "file"
    std::string Src;    // the source URL
    std::string Embed;  // video id, playlist id or channel name; "" for hls and file
    std::string Role;   // "feature" for the first entry, "item" for the others

    bool operator==(const playItem&) const = default;
};

// Limits of the sources of a queue.
inline constexpr size_t kLibraryPlaylistMax = 40;
inline constexpr size_t kM3UEntriesMax = 50;
inline constexpr size_t kM3UBodyMax = 512 * 1024;
inline constexpr size_t kM3ULineMax = 1024 * 1024;

// An entry for a library title (role left empty for the caller).
playItem itemFromVideo(const Video& title);
// An entry for a URL with a display title (role left empty); its id is its embed id.
playItem itemFromSrc(std::string_view url, std::string_view title);

// The JSON array, safe to place verbatim inside a <script> element: "<", ">", "&", U+2028 and
// U+2029 escaped. An empty list is "[]".
std::string marshalQueue(const std::vector<playItem>& items);

// The text names an HLS playlist (".m3u8" or "ext-x-stream", any case).
bool isHLS(std::string_view text);
// The address names a plain ".m3u" list of videos (its path, or the whole text when it has no
// path, ends in ".m3u"); HLS addresses never do.
bool isPlainM3U(std::string_view text);

// Reads a plain M3U list of videos. Relative entries are resolved against `base`. A body that
// turns out to be an HLS playlist (#EXT-X- lines) gives nothing. At most 50 entries; reading
// stops at a line longer than 1 MiB.
std::vector<playItem> parseM3U(std::string_view body, std::string_view base);

// The guard applied before a remote playlist is fetched: the normalised address when accepted
// (http or https, a host, not localhost or *.local, no internal literal address), nothing when
// refused. No name is resolved and nothing is sent.
std::optional<std::string> safePlaylistURL(std::string_view text, const AddressPolicy& policy);

// Fetches and parses a remote plain M3U list: 8 s in all, redirects (at most 10) followed only
// to addresses that pass the same guard, every connection judged by the address it goes to,
// body cut at 512 KiB. Empty on any failure.
std::vector<playItem> fetchM3U(const HttpClient& client, const Context& ctx, std::string_view url,
                               const AddressPolicy& policy);

// What a page does to a title before it is queued (playable URLs for stored references, say).
using PrepareTitle = std::function<void(Video&)>;

// The library titles named by a comma-separated id list, as "item" entries in list order;
// absent titles and titles the viewer may not see are skipped; at most 40. Each title passes
// `prepare` first when one is given.
std::vector<playItem> libraryPlaylist(const Context& ctx, const MediaStore& media,
                                      std::string_view ids, const std::optional<User>& viewer,
                                      const PrepareTitle& prepare = {});

// The queue text of a watch page whose viewer may see `title` (null: "[]"): the library
// playlist of the request's `playlist` parameter, a YouTube playlist, a remote M3U list, or the
// title alone, whichever first gives entries. A remote list is fetched through `client` under
// `upstreams`.
std::string buildWatchQueue(const HttpClient& client, const Request& r, const MediaStore& media,
                            const AddressPolicy& upstreams, const Video* title,
                            const std::optional<User>& viewer, const PrepareTitle& prepare = {});
