#include "iptv_pages/import.h"

#include <chrono>

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "app/app.h"
#include "app/record_access.h"
#include "common/strings.h"
#include "epg/guide.h"
#include "http/handler.h"
#include "http/http_error.h"
#include "http/multipart.h"
#include "iptv/m3u.h"
#include "iptv/saved.h"
#include "store/document_store.h"
#include "web/visitor.h"

namespace {

// What a playlist the store refused is wrapped in, so that the page answers it as a store failure.
constexpr std::string_view kNotSaved = "could not save the playlist";

Error formError(std::string text) { return Error{ErrorCode::Invalid, std::move(text)}; }

bool isHTTP(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

std::string stripSuffix(std::string s, std::string_view suffix) {
    if (s.ends_with(suffix)) {
        s.resize(s.size() - suffix.size());
    }
    return s;
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads the rest of the current part, keeping at most `limit` bytes (a read failure keeps what
// was read).
std::string readCapped(BodyReader& part, size_t limit) {
    std::string out;
    char buf[64 << 10];
    for (;;) {
        auto n = part.read(buf, sizeof buf);
        if (!n || *n == 0) {
            return out;
        }
        if (out.size() < limit) {
            out.append(buf, std::min(*n, limit - out.size()));
        }
    }
}

// The submitted form: multipart (with the playlist file) or URL-encoded.
Result<iptvImportForm> readImportForm(const Request& r) {
    iptvImportForm form;
    auto boundary = multipartBoundary(r.headers.get("Content-Type"));
    if (!boundary) {
        if (auto parsed = r.parseForm(); !parsed) {
            return tl::unexpected(parsed.error());
        }
        form.rightsAgree = r.postFormValue("rights_agree");
        form.name = r.postFormValue("name");
        form.url = r.postFormValue("url");
        form.epg = r.postFormValue("epg");
        form.kind = r.postFormValue("kind");
        return form;
    }
    MultipartStream parts(*r.body, *boundary);
    std::map<std::string, std::string> values;
    for (;;) {
        auto part = parts.next();
        if (!part) {
            return tl::unexpected(part.error());
        }
        if (!*part) {
            break;
        }
        const MultipartPart& p = **part;
        if (!p.isFile()) {
            auto v = parts.readValue();
            if (!v) {
                return tl::unexpected(v.error());
            }
            values.emplace(p.name, std::move(*v));
            continue;
        }
        if (p.name == "file" && !form.hasFile) {
            form.hasFile = true;
            form.fileName = p.filename;
            form.fileText = readCapped(parts, kIPTVMaxPlaylistBytes);
        }
    }
    auto value = [&](const char* k) {
        auto it = values.find(k);
        return it == values.end() ? std::string() : it->second;
    };
    form.rightsAgree = value("rights_agree");
    form.name = value("name");
    form.url = value("url");
    form.epg = value("epg");
    form.kind = value("kind");
    return form;
}

// Whether `saved` is one of the playlists `who` may update by importing its source again.
bool reimportable(const IPTVPlaylist& saved, const iptvImporter& who) {
    if (saved.ID == kPublicPlaylistID) {
        return who.isSuper;
    }
    return saved.Owner == who.username;
}

}  // namespace

Result<std::string> importIPTVPlaylist(IPTVStore& db, iptvImportForm form,
                                       const iptvImporter& owner, const playlistFetch& fetch,
                                       const std::function<void(const std::string&)>& onGuide) {
    if (form.rightsAgree != "1") {
        return tl::unexpected(formError(
            "Tick the box: you must have the right to use this playlist. Tarvix does not provide "
            "TV channels."));
    }
    std::string name(trimSpace(form.name));
    std::string url(trimSpace(form.url));
    std::string epg(trimSpace(form.epg));
    const std::string kind = toLower(trimSpace(form.kind)) == "vod" ? "vod" : "live";
    std::string text = form.fileText;
    if (form.hasFile) {
        if (name.empty()) {
            name = stripSuffix(stripSuffix(form.fileName, ".m3u8"), ".m3u");
        }
        if (url.empty()) {
            url = "file:" + form.fileName;
        }
    }
    if (text.empty() && !url.empty()) {
        if (!isHTTP(url)) {
            return tl::unexpected(formError("Playlist URL must start with http:// or https://"));
        }
        auto got = fetch(url);
        if (!got) {
            return tl::unexpected(formError("Could not download playlist: " + got.error().message));
        }
        text = std::move(*got);
    }
    auto channels = parseIPTVM3U(text);
    if (channels.empty()) {
        return tl::unexpected(formError("No channels found. Use an M3U/M3U8 with #EXTINF lines."));
    }
    std::string guide = epg.empty() ? parseM3UEPGURL(text) : epg;
    if (!guide.empty() && !isHTTP(guide)) {
        return tl::unexpected(formError("EPG URL must start with http:// or https://"));
    }
    if (name.empty()) {
        name = "Playlist";
    }

    IPTVPlaylist playlist;
    playlist.Created = unixNow();
    std::optional<IPTVPlaylist> previous;
    if (!url.empty()) {
        const std::string wanted = toLower(url);
        int64_t newest = 0;
        for (const auto& saved : db.listIPTVPlaylists()) {
            if (reimportable(saved, owner) && toLower(trimSpace(saved.Source)) == wanted &&
                (!previous || saved.Created > newest)) {
                previous = saved;
                newest = saved.Created;
            }
        }
    }
    if (previous) {
        playlist.ID = previous->ID;
        playlist.Created = previous->Created;
        if (name == "Playlist" && !previous->Name.empty()) {
            name = previous->Name;
        }
        if (guide.empty()) {
            guide = previous->EPG;
        }
    } else {
        auto token = newToken();
        if (!token) {
            return tl::unexpected(token.error());
        }
        playlist.ID = token->substr(0, 10);
    }
    assignIPTVChannelIDs(
        previous ? db.iptvChannelsFor(playlist.ID, "", "") : std::vector<IPTVChannel>{}, channels,
        playlist.ID);
    playlist.Name = name;
    playlist.Source = url;
    playlist.EPG = guide;
    playlist.Kind = kind;
    playlist.Count = static_cast<int64_t>(channels.size());
    playlist.Owner = owner.username;
    if (auto saved = db.saveIPTVPlaylist(playlist, channels); !saved) {
        return tl::unexpected(saved.error().wrap(kNotSaved));
    }
    if (!guide.empty() && onGuide) {
        onGuide(guide);
    }
    return playlist.ID;
}

Status handleIPTVImport(App& app, const Request& r, ResponseWriter& w) {
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    page p = base(app, r, "Add M3U playlist", "iptv");
    if (r.method != "POST" || !iptvStore(app)) {
        render(w, app, "iptv-import.html", p);
        return {};
    }
    auto form = readImportForm(r);
    if (!form) {
        if (r.ctx.cancelled()) {
            return {};
        }
        return isBodyTooLarge(form.error()) ? fail(ErrorCode::TooLarge, "request body too large")
                                            : fail(ErrorCode::Invalid, "bad request");
    }
    auto id = importIPTVPlaylist(
        *iptvStore(app), std::move(*form), iptvImporter{user->Username, isSuper(*user)},
        [&app, upstreams = app.settings()->upstreams](const std::string& url) {
            return fetchIPTVM3U(*app.outbound, url, upstreams);
        },
        [&app](const std::string& guide) { app.guides->prefetch(guide); });
    if (!id && id.error().message.starts_with(kNotSaved)) {
        return fail(
            saveFailed(Error{id.error().code, id.error().message.substr(kNotSaved.size() + 2)}));
    }
    if (!id) {
        p.Error = id.error().message;
        render(w, app, "iptv-import.html", p);
        return {};
    }
    redirect(w, r, "/iptv/" + *id, 303);
    return {};
}
