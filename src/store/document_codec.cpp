/*
 * Turns the store's records into JSON text and back, driven by one field table per record type. On
 * writing, encodeDocument reserves a buffer and encodeDocumentInto runs a Writer that appends text
 * directly, without building a JSON tree. On reading, parseJSON builds an nlohmann tree and a
 * Reader copies the keys it recognises into default-constructed records. Both sides reach a
 * record's table through Layout, so a member without a row there is neither written nor read. The
 * two decoders share Reader but differ in strictness: decodeIPTVFile turns a false clean flag into
 * an error, while decodeDocument does not look at it.
 */
#include "store/document_codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "common/strings.h"
#include "store/json_text.h"
#include "store/unicode_text.h"

namespace {

using json = nlohmann::json;

// ---- Record layouts -------------------------------------------------------------------------
// One table per record drives both the reader and the writer, so the key names, the order in
// which fields are written and which ones are left out when empty cannot drift apart.

template <class Rec>
using Member =
    std::variant<std::string Rec::*, std::int64_t Rec::*, std::vector<std::string> Rec::*>;

// One row of a layout table. The type of member pointer held in the variant selects the string,
// integer or string-list branch in both Writer::record and Reader::record, so a member of another
// type needs a new alternative in Member and a branch on each side.
template <class Rec>
struct Field {
    std::string_view key;
    Member<Rec> member;
    // Honoured for string fields only: Writer::record tests it inside its string branch, so
    // setting it on a number or list has no effect. Leaving the key out loses nothing, because a
    // new record starts with an empty string there.
    bool omitEmpty = false;
};

// Row order is the order in the file. Renaming a key makes the value under the old name in
// existing files read as an unknown key and be skipped.
const Field<User> kUserFields[] = {
    {"username", &User::Username},
    {"password", &User::Password},
    {"name", &User::Name},
    {"role", &User::Role},
};

const Field<Video> kVideoFields[] = {
    {"id", &Video::ID},
    {"title", &Video::Title},
    {"description", &Video::Description},
    {"channel", &Video::Channel},
    {"category", &Video::Category},
    {"duration", &Video::Duration},
    {"views", &Video::Views},
    {"thumb", &Video::Thumb},
    {"src", &Video::Src},
    {"shelf", &Video::Shelf},
    {"status", &Video::Status, true},
    {"owner", &Video::Owner, true},
    {"created", &Video::Created},
};

const Field<LiveChannel> kLiveFields[] = {
    {"id", &LiveChannel::ID},
    {"title", &LiveChannel::Title},
    {"description", &LiveChannel::Description},
    {"playback", &LiveChannel::Playback},
    {"source", &LiveChannel::Source, true},
    {"kind", &LiveChannel::Kind},
    {"owner", &LiveChannel::Owner},
    {"created", &LiveChannel::Created},
};

// "slides" is the one list-valued row in these tables, so it alone goes through the strings
// methods of Writer and Reader.
const Field<Slideshow> kShowFields[] = {
    {"id", &Slideshow::ID},           {"title", &Slideshow::Title},
    {"owner", &Slideshow::Owner},     {"slides", &Slideshow::Slides},
    {"music", &Slideshow::Music},     {"seconds", &Slideshow::Seconds},
    {"created", &Slideshow::Created},
};

const Field<IPTVPlaylist> kPlaylistFields[] = {
    {"id", &IPTVPlaylist::ID},           {"name", &IPTVPlaylist::Name},
    {"source", &IPTVPlaylist::Source},   {"epg", &IPTVPlaylist::EPG, true},
    {"kind", &IPTVPlaylist::Kind, true}, {"count", &IPTVPlaylist::Count},
    {"owner", &IPTVPlaylist::Owner},     {"created", &IPTVPlaylist::Created},
};

const Field<IPTVChannel> kChannelFields[] = {
    {"id", &IPTVChannel::ID},
    {"playlist_id", &IPTVChannel::PlaylistID},
    {"name", &IPTVChannel::Name},
    {"group", &IPTVChannel::Group},
    {"logo", &IPTVChannel::Logo},
    {"url", &IPTVChannel::URL},
    {"kind", &IPTVChannel::Kind},
    {"tvg_id", &IPTVChannel::TvgID, true},
    {"tvg_name", &IPTVChannel::TvgName, true},
};

// Declared without a definition, so reading or writing a record type that has no table fails to
// compile.
template <class Rec>
struct Layout;
template <>
struct Layout<User> {
    static constexpr auto& fields = kUserFields;
};
template <>
struct Layout<Video> {
    static constexpr auto& fields = kVideoFields;
};
template <>
struct Layout<LiveChannel> {
    static constexpr auto& fields = kLiveFields;
};
template <>
struct Layout<Slideshow> {
    static constexpr auto& fields = kShowFields;
};
template <>
struct Layout<IPTVPlaylist> {
    static constexpr auto& fields = kPlaylistFields;
};
template <>
struct Layout<IPTVChannel> {
    static constexpr auto& fields = kChannelFields;
};

// ---- Writer ---------------------------------------------------------------------------------

class Writer {
public:
    // Appends to out, whose capacity is reused from one write to the next.
    explicit Writer(std::string& out) : out_(out) {}

    // No table covers the top level: the names here and in decodeDocument are separate literals
    // and must be changed together. Commas are also placed by hand between sections.
    void document(const dbFile& doc) {
        out_.push_back('{');
        key(1, "users");
        map(doc.Users);
        out_.push_back(',');
        key(1, "videos");
        map(doc.Videos);
        out_.push_back(',');
        key(1, "live");
        map(doc.Live);
        out_.push_back(',');
        key(1, "slideshows");
        map(doc.Shows);
        out_.push_back(',');
        key(1, "iptv_playlists");
        list(doc.IPTVPlaylists);
        out_.push_back(',');
        key(1, "iptv_channels");
        list(doc.IPTVChannels);
        newline(0);
        out_.push_back('}');
    }

private:
    void newline(int depth) {
        // Records nest at most four levels deep (a photo list inside a slideshow).
        static constexpr std::string_view kIndent = "\n                    ";
        // Depth 2 takes 1 + 4 characters: the line break and four spaces. The constant has 20
        // spaces, enough for depth 10; beyond that substr would quietly return too little indent.
        out_.append(kIndent.substr(0, 1 + static_cast<std::size_t>(depth) * 2));
    }

    // Starts its own line, so a caller must append any separating comma first. The name is escaped
    // like a value, since map keys are stored data and not just fixed field names.
    void key(int depth, std::string_view name) {
        newline(depth);
        string(name);
        out_.append(": ");
    }

    template <class Rec>
    void map(const std::map<std::string, Rec>& m) {
        if (m.empty()) {
            out_.append("{}");
            return;
        }
        out_.push_back('{');
        bool first = true;
        // std::map iterates in key order, so equal contents give identical text.
        for (const auto& [k, rec] : m) {
            if (!first) {
                out_.push_back(',');
            }
            first = false;
            key(2, k);
            record(rec, 2);
        }
        newline(1);
        out_.push_back('}');
    }

    template <class Rec>
    void list(const std::optional<std::vector<Rec>>& items) {
        if (!items) {
            out_.append("null");
            return;
        }
        if (items->empty()) {
            out_.append("[]");
            return;
        }
        out_.push_back('[');
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (i > 0) {
                out_.push_back(',');
            }
            newline(2);
            record((*items)[i], 2);
        }
        newline(1);
        out_.push_back(']');
    }

    // The depth is that of the closing brace; fields sit one level deeper. Called with 2 from map
    // and list, it indents fields by six spaces and the brace by four.
    template <class Rec>
    void record(const Rec& rec, int depth) {
        out_.push_back('{');
        bool first = true;
        for (const auto& field : Layout<Rec>::fields) {
            std::visit(
                [&](auto member) {
                    const auto& value = rec.*member;
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        if (field.omitEmpty && value.empty()) {
                            // Leaves only the lambda, which skips this one field. It happens
                            // before the comma and the first flag are touched, so an omitted field
                            // leaves no stray comma behind.
                            return;
                        }
                    }
                    if (!first) {
                        out_.push_back(',');
                    }
                    first = false;
                    key(depth + 1, field.key);
                    if constexpr (std::is_same_v<T, std::string>) {
                        string(value);
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        integer(value);
                    } else {
                        strings(value, depth + 1);
                    }
                },
                field.member);
        }
        newline(depth);
        out_.push_back('}');
    }

    // An empty list of photos is written as null, as a list that was never filled.
    void strings(const std::vector<std::string>& items, int depth) {
        if (items.empty()) {
            out_.append("null");
            return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& s : items) {
            if (!first) {
                out_.push_back(',');
            }
            first = false;
            newline(depth + 1);
            string(s);
        }
        newline(depth);
        out_.push_back(']');
    }

    void integer(std::int64_t v) {
        char buf[24];
        // The longest value, -9223372036854775808, takes 20 characters, so the buffer is large
        // enough and ec needs no check. No terminator is written, hence the append by range.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, end);
    }

    void string(std::string_view s) { appendJSONString(out_, s); }

    std::string& out_;
};

// ---- Reader ---------------------------------------------------------------------------------
// Values of the wrong type are skipped, leaving the field as it was, and noted in clean so that
// callers wanting an exact decode (the legacy file) can refuse a partial one. null is never an
// error: it leaves the field as it was.

struct Reader {
    // Goes from true to false and is not set back, so one Reader used for several sections reports
    // a mismatch in any of them.
    bool clean = true;

    void string(const json& v, std::string& out) {
        if (v.is_string()) {
            out = v.get_ref<const std::string&>();
        } else if (!v.is_null()) {
            clean = false;
        }
    }

    void integer(const json& v, std::int64_t& out) {
        // The nlohmann parser stores non-negative literals as unsigned, and is_number_integer is
        // true for those too, so they are sent to the range check below. There 9223372036854775807
        // is accepted, while 9223372036854775808 leaves the field alone and clears clean, as does
        // the floating-point 5.0.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            out = v.get<std::int64_t>();
        } else if (v.is_number_unsigned() &&
                   v.get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(v.get<std::uint64_t>());
        } else if (!v.is_null()) {
            clean = false;
        }
    }

    void strings(const json& v, std::vector<std::string>& out) {
        if (v.is_array()) {
            out.clear();
            // Positions are kept: ["a", 7, "b"] reads as "a", "", "b" with clean set to false.
            out.resize(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                string(v[i], out[i]);
            }
        } else if (v.is_null()) {
            // Null empties the list instead of keeping it, which matches Writer::strings writing
            // an empty list as null.
            out.clear();
        } else {
            clean = false;
        }
    }

    // A key matches a field by exact name first, then ignoring ASCII letter case. The parsed
    // object's keys come in sorted order, where an exact lower-case key sorts after its
    // upper-case spellings, so it is applied last and wins.
    template <class Rec>
    const Field<Rec>* findField(const std::string& key) {
        for (const auto& f : Layout<Rec>::fields) {
            if (f.key == key) {
                return &f;
            }
        }
        for (const auto& f : Layout<Rec>::fields) {
            if (equalsFold(f.key, key)) {
                return &f;
            }
        }
        return nullptr;
    }

    template <class Rec>
    void record(const json& v, Rec& rec) {
        if (!v.is_object()) {
            if (!v.is_null()) {
                clean = false;
            }
            return;
        }
        // Spellings of one key are applied in turn, and a null does not undo an earlier string:
        // {"ID": "a", "id": null} still gives "a".
        for (const auto& item : v.items()) {
            const Field<Rec>* f = findField<Rec>(item.key());
            if (f == nullptr) {
                // Unknown keys do not touch clean, so even the strict decoder accepts them.
                continue;
            }
            const auto& value = item.value();
            std::visit(
                [&](auto member) {
                    auto& target = rec.*member;
                    using T = std::decay_t<decltype(target)>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        string(value, target);
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        integer(value, target);
                    } else {
                        strings(value, target);
                    }
                },
                f->member);
        }
    }

    // Every entry is kept, even one whose value is not an object: it reads as an empty record
    // under its key.
    template <class Rec>
    void map(const json& v, std::map<std::string, Rec>& out) {
        if (v.is_object()) {
            for (const auto& [k, value] : v.items()) {
                Rec rec;
                record(value, rec);
                // The keys arrive sorted, so hinting at the end makes filling an empty map cheap.
                // When the map already holds entries from another spelling of the section name, an
                // equal key is replaced.
                out.insert_or_assign(out.end(), k, std::move(rec));
            }
        } else if (!v.is_null()) {
            clean = false;
        }
    }

    template <class Rec>
    void list(const json& v, std::optional<std::vector<Rec>>& out) {
        if (v.is_array()) {
            // Sized up front, so an element that is not an object stays as an empty record in its
            // place. The finished vector replaces whatever out held; nothing is appended.
            std::vector<Rec> items(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                record(v[i], items[i]);
            }
            out = std::move(items);
        } else if (v.is_null()) {
            out.reset();
        } else {
            clean = false;
        }
    }
};

Result<json> parseJSON(std::string_view text) {
    // Invalid UTF-8 inside strings is read as U+FFFD rather than rejecting the whole document.
    json v = json::parse(validUTF8(text), nullptr, false);
    // With exceptions turned off in the call above, a syntax error comes back as a discarded
    // value. Empty text ends here too.
    if (v.is_discarded()) {
        return fail(ErrorCode::Invalid, "not valid JSON");
    }
    return v;
}

}  // namespace

void encodeDocumentInto(const dbFile& doc, std::string& out) {
    // Needed because Writer only appends; without it a reused buffer would still begin with the
    // previous document.
    out.clear();
    Writer w(out);
    w.document(doc);
}

// Live channels, slideshows and playlists are not counted in the reservation; the string simply
// grows if they need more. For 1000 videos, 10 users and no channel list it reserves 4096 + 600000
// + 2560 = 606656 bytes.
std::string encodeDocument(const dbFile& doc) {
    std::string out;
    // Titles dominate the size; a generous guess avoids most regrowth of a multi-megabyte buffer.
    out.reserve(4096 + doc.Videos.size() * 600 + doc.Users.size() * 256 +
                (doc.IPTVChannels ? doc.IPTVChannels->size() * 320 : 0));
    encodeDocumentInto(doc, out);
    return out;
}

Result<dbFile> decodeDocument(std::string_view text) {
    auto parsed = parseJSON(text);
    if (!parsed) {
        return fail(parsed.error());
    }
    const json& v = *parsed;
    dbFile doc;
    if (v.is_null()) {
        // The text "null" is accepted as an empty document with both IPTV lists unset.
        return doc;
    }
    if (!v.is_object()) {
        return fail(ErrorCode::Invalid, "top level is not an object");
    }
    Reader r;
    // If a section appears in two spellings, such as "Users" and "users", the upper-case one comes
    // first. Maps merge, with later entries winning, whereas a later IPTV array replaces the
    // earlier one and a later null unsets it.
    for (const auto& [k, value] : v.items()) {
        if (equalsFold(k, "users")) {
            r.map(value, doc.Users);
        } else if (equalsFold(k, "videos")) {
            r.map(value, doc.Videos);
        } else if (equalsFold(k, "live")) {
            r.map(value, doc.Live);
        } else if (equalsFold(k, "slideshows")) {
            r.map(value, doc.Shows);
        } else if (equalsFold(k, "iptv_playlists")) {
            r.list(value, doc.IPTVPlaylists);
        } else if (equalsFold(k, "iptv_channels")) {
            r.list(value, doc.IPTVChannels);
        }
    }
    return doc;
}

Result<IPTVFile> decodeIPTVFile(std::string_view text) {
    auto parsed = parseJSON(text);
    if (!parsed) {
        return fail(parsed.error());
    }
    Reader r;
    IPTVFile file;
    if (parsed->is_object()) {
        for (const auto& [k, value] : parsed->items()) {
            if (equalsFold(k, "playlists")) {
                r.list(value, file.playlists);
            } else if (equalsFold(k, "channels")) {
                r.list(value, file.channels);
            }
        }
    } else if (!parsed->is_null()) {
        return fail(ErrorCode::Invalid, "top level is not an object");
    }
    // Checked once after both lists, since the flag covers them together. A top-level null reaches
    // this point with clean still true and returns both lists unset.
    if (!r.clean) {
        return fail(ErrorCode::Invalid, "a value has the wrong type");
    }
    return file;
}
