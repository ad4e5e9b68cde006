// The records of the JSON document (data/store.json) and its text form: the written layout and
// the lenient reader. The store that keeps the document is in store/document_store.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// Record fields carry the names pages bind to ({{ID}}, {{Title}}, {{Views}}), so they are
// PascalCase like the JSON document's fields, not camelCase like ordinary members.

// An account.
struct User {
    std::string Username;  // sign-in name; the key of the account in the document
    std::string Password;  // stored password (hash form, or plain text from older stores)
    std::string Name;      // display name
    std::string Role;      // "" (member), "admin", "manager" or "super"

    bool operator==(const User&) const = default;
};

// A library title.
struct Video {
    std::string ID;
    std::string Title;
    std::string Description;
    std::string Channel;   // publisher name shown with the title
    std::string Category;  // a site category or any other text
    std::string Duration;  // "m:ss", minutes not capped; "—" when unknown
    std::int64_t Views = 0;
    std::string Thumb;   // poster URL
    std::string Src;     // what the player plays
    std::string Shelf;   // TV shelf: "movie", "show" or "clip"
    std::string Status;  // "" (public), "pending" or "private"; left out of the file when empty
    std::string Owner;   // member who added it; empty for seeded titles; left out when empty
    std::int64_t Created = 0;  // seconds since 1970-01-01 UTC

    bool operator==(const Video&) const = default;
};

struct LiveChannel {
    std::string ID;
    std::string Title;
    std::string Description;
    std::string Playback;  // what the player plays
    std::string Source;    // the address the member entered; left out when empty
    std::string Kind;
    std::string Owner;
    std::int64_t Created = 0;

    bool operator==(const LiveChannel&) const = default;
};

struct Slideshow {
    std::string ID;
    std::string Title;
    std::string Owner;
    std::vector<std::string> Slides;  // photo URLs in showing order
    std::string Music;                // sound track URL or empty
    std::int64_t Seconds = 0;         // seconds per photo
    std::int64_t Created = 0;

    bool operator==(const Slideshow&) const = default;
};

struct IPTVPlaylist {
    std::string ID;
    std::string Name;
    std::string Source;  // where the playlist was fetched from
    std::string EPG;     // guide URL; left out when empty
    std::string Kind;    // "live" or "vod"; left out when empty
    std::int64_t Count = 0;
    std::string Owner;
    std::int64_t Created = 0;

    bool operator==(const IPTVPlaylist&) const = default;
};

struct IPTVChannel {
    std::string ID;
    std::string PlaylistID;
    std::string Name;
    std::string Group;
    std::string Logo;
    std::string URL;
    std::string Kind;     // "live" or "vod"
    std::string TvgID;    // left out when empty
    std::string TvgName;  // left out when empty

    bool operator==(const IPTVChannel&) const = default;
};

// The whole document. The maps are keyed by user name and id; the IPTV lists keep their order.
// A list that is still unset is written as null, one that has been assigned as [] when empty,
// so a document read and written back keeps its form.
struct dbFile {
    std::map<std::string, User> Users;
    std::map<std::string, Video> Videos;
    std::map<std::string, LiveChannel> Live;
    std::map<std::string, Slideshow> Shows;
    std::optional<std::vector<IPTVPlaylist>> IPTVPlaylists;
    std::optional<std::vector<IPTVChannel>> IPTVChannels;

    bool operator==(const dbFile&) const = default;
};

// The document's written form: two-space indent, sorted map keys, record fields in a fixed
// order, HTML-sensitive characters escaped, no final line break.
std::string encodeDocument(const dbFile& doc);
// The same, into out (cleared first), so that a caller writing often can reuse one buffer.
void encodeDocumentInto(const dbFile& doc, std::string& out);

// Reads a document leniently: unknown keys are ignored, key names match in any letter case, a
// value of the wrong type leaves only that field empty, null lists read as empty. Fails (Invalid)
// only when the text is not JSON at all or its top level is not an object.
[[nodiscard]] Result<dbFile> decodeDocument(std::string_view text);

// The legacy IPTV file (iptv.json) that older copies kept beside the document.
struct IPTVFile {
    std::optional<std::vector<IPTVPlaylist>> playlists;
    std::optional<std::vector<IPTVChannel>> channels;
};
// Reads it like the document; fails (Invalid) also when any value has the wrong type, so that a
// migration never takes half of it.
[[nodiscard]] Result<IPTVFile> decodeIPTVFile(std::string_view text);
