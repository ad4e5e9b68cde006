/*
 * Translates between the program's records and table rows, with a reading and a writing function
 * for each kind. The readers take columns by index, so each depends on the order of its column
 * list in the header: tables keyed by text have the key at index 0 and their readers skip it,
 * while the playlist and channel lists leave the position out and start at 0. The writers run
 * inside the caller's transaction and leave the commit to it. Record text passes through clean()
 * first, and titles and channels also get the normalised texts that listings match against.
 */
#include "store/pg/pg_rows.h"

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "store/pg/pg_database.h"

Video videoFrom(const pqxx::row& r) {
    Video v;
    v.ID = r[1].as<std::string>();
    v.Title = r[2].as<std::string>();
    v.Description = r[3].as<std::string>();
    v.Channel = r[4].as<std::string>();
    v.Category = r[5].as<std::string>();
    v.Duration = r[6].as<std::string>();
    v.Views = r[7].as<std::int64_t>();
    v.Thumb = r[8].as<std::string>();
    v.Src = r[9].as<std::string>();
    v.Shelf = r[10].as<std::string>();
    v.Status = r[11].as<std::string>();
    v.Owner = r[12].as<std::string>();
    v.Created = r[13].as<std::int64_t>();
    return v;
}

// Inserts or replaces the title under key, with the texts the listing compares.
void putVideo(pqxx::work& w, const std::string& key, const Video& raw) {
    // Works on a copy, since the derived texts below must come from the cleaned fields and not
    // from raw; otherwise the search text could hold bytes that the columns beside it don't.
    Video v = raw;
    for (std::string* s : {&v.ID, &v.Title, &v.Description, &v.Channel, &v.Category, &v.Duration,
                           &v.Thumb, &v.Src, &v.Shelf, &v.Status, &v.Owner}) {
        *s = clean(*s);
    }
    // Title, channel and description are joined by single spaces: 'Harbour', 'News' and 'At dawn'
    // give 'harbour news at dawn' once lower-cased, and a search may match across a join.
    std::string search = v.Title;
    search.push_back(' ');
    search.append(v.Channel);
    search.push_back(' ');
    search.append(v.Description);
    std::string status = lowerText(trimSpace(v.Status));
    // Trimming and lower-casing first makes ' Pending ' count as pending, so listed is false; an
    // empty or unknown status is listed.
    bool listed = status != "pending" && status != "private";
    w.exec_params(
        "INSERT INTO videos (key, id, title, description, channel, category, duration, views, "
        "thumb, src, shelf, status, owner, created, search_text, category_key, owner_key, listed) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) "
        "ON CONFLICT (key) DO UPDATE SET id = EXCLUDED.id, title = EXCLUDED.title, "
        "description = EXCLUDED.description, channel = EXCLUDED.channel, "
        "category = EXCLUDED.category, duration = EXCLUDED.duration, views = EXCLUDED.views, "
        "thumb = EXCLUDED.thumb, src = EXCLUDED.src, shelf = EXCLUDED.shelf, "
        "status = EXCLUDED.status, owner = EXCLUDED.owner, created = EXCLUDED.created, "
        "search_text = EXCLUDED.search_text, category_key = EXCLUDED.category_key, "
        "owner_key = EXCLUDED.owner_key, listed = EXCLUDED.listed",
        clean(key), v.ID, v.Title, v.Description, v.Channel, v.Category, v.Duration, v.Views,
        v.Thumb, v.Src, v.Shelf, v.Status, v.Owner, v.Created, lowerText(search),
        lowerText(v.Category), foldText(v.Owner), listed);
}

User userFrom(const pqxx::row& r) {
    return User{r[1].as<std::string>(), r[2].as<std::string>(), r[3].as<std::string>(),
                r[4].as<std::string>()};
}

void putUser(pqxx::work& w, const std::string& key, const User& u) {
    w.exec_params(
        "INSERT INTO users (key, username, password, name, role) VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT (key) DO UPDATE SET username = EXCLUDED.username, "
        "password = EXCLUDED.password, name = EXCLUDED.name, role = EXCLUDED.role",
        clean(key), clean(u.Username), clean(u.Password), clean(u.Name), clean(u.Role));
}

// Values are matched to members by place alone: swapping two text columns in the list would still
// compile and would mix the fields up.
LiveChannel liveFrom(const pqxx::row& r) {
    return LiveChannel{r[1].as<std::string>(), r[2].as<std::string>(), r[3].as<std::string>(),
                       r[4].as<std::string>(), r[5].as<std::string>(), r[6].as<std::string>(),
                       r[7].as<std::string>(), r[8].as<std::int64_t>()};
}

void putLive(pqxx::work& w, const std::string& key, const LiveChannel& l) {
    w.exec_params(
        "INSERT INTO live_channels (key, id, title, description, playback, source, kind, owner, "
        "created) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (key) DO UPDATE SET "
        "id = EXCLUDED.id, title = EXCLUDED.title, description = EXCLUDED.description, "
        "playback = EXCLUDED.playback, source = EXCLUDED.source, kind = EXCLUDED.kind, "
        "owner = EXCLUDED.owner, created = EXCLUDED.created",
        clean(key), clean(l.ID), clean(l.Title), clean(l.Description), clean(l.Playback),
        clean(l.Source), clean(l.Kind), clean(l.Owner), l.Created);
}

Slideshow showFrom(const pqxx::row& r) {
    Slideshow s;
    s.ID = r[1].as<std::string>();
    s.Title = r[2].as<std::string>();
    s.Owner = r[3].as<std::string>();
    // The column list selects slides::text, so this is the JSON text of an array; an element that
    // is not a string makes get() throw.
    for (const auto& slide : nlohmann::json::parse(r[4].as<std::string>())) {
        s.Slides.push_back(slide.get<std::string>());
    }
    s.Music = r[5].as<std::string>();
    s.Seconds = r[6].as<std::int64_t>();
    s.Created = r[7].as<std::int64_t>();
    return s;
}

void putShow(pqxx::work& w, const std::string& key, const Slideshow& s) {
    nlohmann::json slides = nlohmann::json::array();
    for (const auto& slide : s.Slides) {
        // dump() throws on invalid UTF-8, so each slide is cleaned before it goes into the array.
        // No slides gives [], not null.
        slides.push_back(clean(slide));
    }
    w.exec_params(
        "INSERT INTO slideshows (key, id, title, owner, slides, music, seconds, created) "
        "VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8) ON CONFLICT (key) DO UPDATE SET "
        "id = EXCLUDED.id, title = EXCLUDED.title, owner = EXCLUDED.owner, "
        "slides = EXCLUDED.slides, music = EXCLUDED.music, seconds = EXCLUDED.seconds, "
        "created = EXCLUDED.created",
        clean(key), clean(s.ID), clean(s.Title), clean(s.Owner), slides.dump(), clean(s.Music),
        s.Seconds, s.Created);
}

IPTVPlaylist playlistFrom(const pqxx::row& r) {
    return IPTVPlaylist{r[0].as<std::string>(), r[1].as<std::string>(), r[2].as<std::string>(),
                        r[3].as<std::string>(), r[4].as<std::string>(), r[5].as<std::int64_t>(),
                        r[6].as<std::string>(), r[7].as<std::int64_t>()};
}

// The position is both the primary key and the list's order: writing to a taken position replaces
// that playlist, so a caller that wants to append must pick a free one.
void putPlaylist(pqxx::work& w, std::int64_t position, const IPTVPlaylist& p) {
    w.exec_params(
        "INSERT INTO iptv_playlists (position, id, name, source, epg, kind, count, owner, "
        "created) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (position) DO UPDATE "
        "SET id = EXCLUDED.id, name = EXCLUDED.name, source = EXCLUDED.source, "
        "epg = EXCLUDED.epg, kind = EXCLUDED.kind, count = EXCLUDED.count, "
        "owner = EXCLUDED.owner, created = EXCLUDED.created",
        position, clean(p.ID), clean(p.Name), clean(p.Source), clean(p.EPG), clean(p.Kind), p.Count,
        clean(p.Owner), p.Created);
}

IPTVChannel channelFrom(const pqxx::row& r) {
    return IPTVChannel{r[0].as<std::string>(), r[1].as<std::string>(), r[2].as<std::string>(),
                       r[3].as<std::string>(), r[4].as<std::string>(), r[5].as<std::string>(),
                       r[6].as<std::string>(), r[7].as<std::string>(), r[8].as<std::string>()};
}

void putChannel(pqxx::work& w, std::int64_t position, const IPTVChannel& raw) {
    IPTVChannel c = raw;
    for (std::string* s : {&c.ID, &c.PlaylistID, &c.Name, &c.Group, &c.Logo, &c.URL, &c.Kind,
                           &c.TvgID, &c.TvgName}) {
        *s = clean(*s);
    }
    // Unlike the record writers above, this has no ON CONFLICT: a position already in use breaks
    // the primary key and the statement throws, so the caller must clear the old rows or number
    // past them.
    w.exec_params(
        "INSERT INTO iptv_channels (position, id, playlist_id, name, \"group\", logo, url, kind, "
        "tvg_id, tvg_name, group_key, search_text) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
        "$10, $11, $12)",
        position, c.ID, c.PlaylistID, c.Name, c.Group, c.Logo, c.URL, c.Kind, c.TvgID, c.TvgName,
        foldText(c.Group), lowerText(c.Name + " " + c.Group));
}

// Whether a list has been set, kept beside its rows.
void putList(pqxx::work& w, const char* name, bool present) {
    // An upsert by name, so a list's flag is one row that is rewritten when the list is set again.
    w.exec_params(
        "INSERT INTO record_lists (name, present) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE "
        "SET present = EXCLUDED.present",
        name, present);
}

// The LIKE pattern that matches text containing s.
std::string containsPattern(const std::string& s) {
    std::string out = "%";
    for (char c : s) {
        // Backslash is LIKE's default escape, so these three match only themselves: 50%_a becomes
        // %50\%\_a%. An empty s gives %%, which matches any text.
        if (c == '%' || c == '_' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}
