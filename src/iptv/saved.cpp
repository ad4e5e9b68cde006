/*
 * Gives imported channels their ids and writes the public and the downloaded playlists to the
 * store. Seeding reads a local list, derives ids from the tvg ids and saves it under one fixed
 * playlist id. Refreshing downloads each saved web playlist, parses it, carries the stored ids
 * over by URL and only then saves, so references to a channel outlive a re-import. Input that
 * yields no channels leaves the stored playlist untouched.
 */
#include "iptv/saved.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "accounts/sessions.h"
#include "app/modes.h"
#include "common/files.h"
#include "common/log.h"
#include "common/share_dir.h"
#include "common/strings.h"
#include "iptv/m3u.h"
#include "store/document_store.h"
#include "store/unicode_text.h"

namespace {

// When no token can be made the result is n zeros, not an error.
std::string freshID(size_t n) {
    auto token = newToken();
    return token ? token->substr(0, n) : std::string(n, '0');
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An empty file in the working directory counts as missing, so the shared copy is tried next; with
// neither, the text is empty.
std::string readPublicList() {
    const std::string rel = "static/iptv/public.m3u";
    if (auto text = readFileBytes(rel); text && !text->empty()) {
        return *text;
    }
    auto text = readFileBytes(sharePath(rel));
    return text ? *text : "";
}

}  // namespace

void assignIPTVChannelIDs(const std::vector<IPTVChannel>& stored, std::vector<IPTVChannel>& fresh,
                          const std::string& playlistID) {
    std::unordered_map<std::string, std::string> byURL;
    for (const auto& c : stored) {
        // Channels without a URL cannot be matched, so a fresh one with an empty URL always gets a
        // new id.
        if (!c.URL.empty()) {
            byURL[c.URL] = c.ID;
        }
    }
    for (auto& c : fresh) {
        auto it = byURL.find(c.URL);
        c.ID = it != byURL.end() ? it->second : freshID(10);
        c.PlaylistID = playlistID;
    }
}

std::string publicChannelID(const std::string& tvgID) {
    if (tvgID.empty()) {
        return "pub-" + freshID(8);
    }
    // lowerText spells each invalid byte as U+FFFD, so each still becomes one "-".
    const std::string lower = lowerText(tvgID);
    std::string id = "pub-";
    for (size_t at = 0, n = 0; at < lower.size(); at += n) {
        const char32_t c = decodeRune(std::string_view(lower).substr(at), n);
        // The rune is compared at full width before the cast, so no wide character can be cut down
        // to a letter: "News 24.xy" becomes "pub-news-24-xy".
        id.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? static_cast<char>(c) : '-');
    }
    return id;
}

void seedPublicIPTV(IPTVStore& db) {
    if (desktopPlayer()) {
        return;
    }
    std::string text = readPublicList();
    auto channels = parseIPTVM3U(text.substr(0, kIPTVMaxPlaylistBytes));
    if (channels.empty()) {
        return;
    }
    // Every start saves this playlist again, so the first creation time is read back and kept.
    int64_t created = unixNow();
    if (auto old = db.getIPTVPlaylist(kPublicPlaylistID); old && old->Created > 0) {
        created = old->Created;
    }
    for (auto& c : channels) {
        c.ID = publicChannelID(c.TvgID);
        c.PlaylistID = kPublicPlaylistID;
    }
    // The values are positional and must follow the field order of IPTVPlaylist. The source is the
    // playlist id, not a web address, which makes refreshSavedIPTV pass this playlist over.
    IPTVPlaylist p{kPublicPlaylistID,
                   "Public",
                   kPublicPlaylistID,
                   "",
                   "live",
                   static_cast<int64_t>(channels.size()),
                   "tarvix",
                   created};
    if (auto saved = db.saveIPTVPlaylist(p, channels); !saved) {
        logf("public playlist: {}", saved.error().message);
    }
}

void refreshSavedIPTV(const HttpClient& client, IPTVStore& db, const AddressPolicy& upstreams,
                      const std::function<void(const std::string&)>& onGuide, const Context& ctx) {
    for (IPTVPlaylist p : db.listIPTVPlaylists()) {
        if (ctx.cancelled()) {
            return;
        }
        std::string source(trimSpace(p.Source));
        if (!source.starts_with("http://") && !source.starts_with("https://")) {
            continue;
        }
        auto text = fetchIPTVM3U(client, source, upstreams, ctx);
        // Cancellation is checked again after the download so that a cancelled refresh saves
        // nothing more; the loop head then returns.
        if (!text || text->empty() || ctx.cancelled()) {
            continue;
        }
        auto channels = parseIPTVM3U(*text);
        if (channels.empty()) {
            continue;
        }
        // The stored channels must be read before the save below, while they still hold the old
        // ids.
        assignIPTVChannelIDs(db.iptvChannelsFor(p.ID, "", ""), channels, p.ID);
        p.Count = static_cast<int64_t>(channels.size());
        // A guide address already stored wins over the one named in the downloaded text.
        if (p.EPG.empty()) {
            p.EPG = parseM3UEPGURL(*text);
        }
        if (auto saved = db.saveIPTVPlaylist(p, channels); !saved) {
            continue;
        }
        if (!p.EPG.empty() && onGuide) {
            onGuide(p.EPG);
        }
    }
}
