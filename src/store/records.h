// The records every store keeps: accounts, titles, live channels, slideshows and IPTV playlists.
// Plain values; how a store lays them out is its own affair (store/document_codec.h for the JSON
// document).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
