// Watch queues: remote playlist fetches, library playlists and the queue of a watch page.
#include "queue/playlist.h"

#include "accounts/visibility.h"
#include "app/modes.h"
#include "common/strings.h"
#include "http/address_guard.h"
#include "http/client.h"
#include "http/request.h"
#include "store/interfaces.h"

// Trims the text and hands it to judgeURL under the given policy. The reason for a refusal is
// dropped, so callers learn only that there is no usable address.
std::optional<std::string> safePlaylistURL(std::string_view text, const AddressPolicy& policy) {
    auto judged = judgeURL(trimSpace(text), policy);
    if (!judged) {
        return std::nullopt;
    }
    return *judged;
}

std::vector<playItem> fetchM3U(const HttpClient& client, const Context& ctx, std::string_view url,
                               const AddressPolicy& policy) {
    auto target = safePlaylistURL(url, policy);
    if (!target) {
        return {};
    }
    ClientRequest req;
    req.url = *target;
    req.headers.set("User-Agent", "Tarvix.TV/" + appVersion());
    req.timeout = std::chrono::seconds(8);
    req.redirects = RedirectPolicy::standard();
    // Runs the judgement that the first address passed on the next address of a redirect, and an
    // error here keeps it from being followed. The policy is captured by value, so the check holds
    // its own copy.
    req.redirects.check = [policy](const std::string& next, int) -> Result<RedirectAction> {
        if (auto judged = judgeURL(next, policy); !judged) {
            return fail(judged.error());
        }
        return RedirectAction::Follow;
    };
    // Every connection, redirects included, goes only to an address the guard allows.
    req.addressGuard = policy;
    req.ctx = ctx;

    int status = 0;
    bool full = false;
    std::string body;
    std::string base = *target;
    req.onHead = [&](const ClientResponseHead& head) {
        status = head.status;
        if (!head.url.empty()) {
            base = head.url;  // relative entries are relative to where the list was found
        }
        return status < 400;
    };
    req.onBody = [&](std::string_view chunk) {
        // Cannot wrap below zero, because body never grows past kM3UBodyMax (524288). With 520000
        // bytes held, a chunk of 16384 adds only its first 4288, and full is then set.
        size_t room = kM3UBodyMax - body.size();
        body.append(chunk.substr(0, room));
        full = body.size() >= kM3UBodyMax;
        return !full;  // a longer body is cut, not refused
    };
    auto sent = client.send(req);
    // An error from send is forgiven only when full is set, since the transfer was then ended by
    // onBody and the part already read is still wanted. A status of 0 means that no response head
    // arrived.
    if ((!sent && !full) || status == 0 || status >= 400) {
        return {};
    }
    return parseM3U(body, base);
}

std::vector<playItem> libraryPlaylist(const Context&, const MediaStore& media, std::string_view ids,
                                      const std::optional<User>& viewer,
                                      const PrepareTitle& prepare) {
    std::vector<playItem> out;
    for (const std::string& piece : split(ids, ',')) {
        // Counts accepted entries, not ids: blank, absent and hidden ones do not use up the limit.
        if (out.size() >= kLibraryPlaylistMax) {
            break;
        }
        std::string_view id = trimSpace(piece);
        if (id.empty()) {
            continue;
        }
        auto video = media.get(std::string(id));
        if (!video || !canSeeVideo(viewer, *video)) {
            continue;
        }
        if (prepare) {
            // Must come before itemFromVideo, which derives the source, kind and embed from the
            // video as prepare leaves it.
            prepare(*video);
        }
        playItem item = itemFromVideo(*video);
        item.Role = "item";
        out.push_back(std::move(item));
    }
    return out;
}

std::string buildWatchQueue(const HttpClient& client, const Request& r, const MediaStore& media,
                            const AddressPolicy& upstreams, const Video* title,
                            const std::optional<User>& viewer, const PrepareTitle& prepare) {
    if (title == nullptr) {
        return "[]";
    }
    playItem feature = itemFromVideo(*title);
    feature.Role = "feature";

    if (std::string ids = r.query("playlist"); !ids.empty()) {
        auto list = libraryPlaylist(r.ctx, media, ids, viewer, prepare);
        if (!list.empty()) {
            // Only the front entry is compared. For title A, "A,B" gives A, B, while "B,A" gives
            // A, B, A, with the later A still an "item". The inserted feature comes on top of the
            // limit, so 40 library entries can become 41.
            if (list.front().ID == title->ID) {
                list.front().Role = "feature";
            } else {
                list.insert(list.begin(), feature);
            }
            return marshalQueue(list);
        }
    }
    if (feature.Kind == "youtube-pl") {
        return marshalQueue({feature});
    }
    if (isPlainM3U(title->Src)) {
        // The list replaces the title: its first entry becomes the feature and keeps its own id
        // and display title. An empty result falls through to the title alone.
        auto list = fetchM3U(client, r.ctx, title->Src, upstreams);
        if (!list.empty()) {
            list.front().Role = "feature";
            return marshalQueue(list);
        }
    }
    return marshalQueue({feature});
}
