// The JSON document (data/store.json) and its text form: the written layout and the lenient
// reader. The store that keeps the document is in store/document_store.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/records.h"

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
