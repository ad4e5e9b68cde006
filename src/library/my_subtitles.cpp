// A title's subtitle files: added by hand on "My videos" or found in an uploaded file, converted
// to WebVTT before they are stored.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "accounts/roles.h"
#include "app/app.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/temp_dir.h"
#include "http/handler.h"
#include "library/captions.h"
#include "library/upload.h"
#include "media/subtitles.h"
#include "media/subtitles_extract.h"
#include "storage/disk_objects.h"
#include "storage/object_store.h"

namespace {

// In bytes, not characters: a label in a non-Latin script reaches it with fewer letters.
constexpr size_t kMaxLabelBytes = 60;

// Stores a title's WebVTT file under subs/<id>/<lang>.vtt. The disk store makes no folders on
// Put, so the title's folder is made here first.
Result<std::string> putCaption(const Context& ctx, const ObjectStore& store, const std::string& id,
                               const std::string& lang, std::string vtt) {
    const std::string key = captionKey(id, lang);
    // Checked before the folder is made, because the id also becomes part of a path on disk below.
    if (!safeObjectKey(key)) {
        return fail(ErrorCode::Invalid, "invalid subtitle key \"" + key + "\"");
    }
    // The cast gives null for any other kind of store, which then goes straight to Put.
    if (const auto* disk = dynamic_cast<const DiskObjects*>(&store)) {
        if (auto made = makeDirectories(disk->dir() + "/subs/" + id); !made) {
            return tl::unexpected(made.error());
        }
    }
    BytesBody reader(vtt);
    return store.Put(ctx, key, reader);
}

// Looks at the name alone, in any letter case ("Film.SRT" passes); whether the contents are
// subtitles is decided later by toWebVTT.
bool subtitleName(const std::string& filename) {
    std::string lower = toLower(filename);
    for (const char* ext : {".srt", ".vtt", ".ass", ".ssa"}) {
        if (endsWith(lower, ext)) {
            return true;
        }
    }
    return false;
}

// The label as the menu shows it: one line of text, or the language when none was given.
std::string trackLabel(std::string_view given, const std::string& lang) {
    std::string label;
    for (char c : trimSpace(given)) {
        // Tabs and line breaks become spaces. The cast is needed where char is signed: bytes of
        // accented letters would be negative there, pass as below 0x20 and be blanked.
        label += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    label = cleanText(label);
    if (label.size() > kMaxLabelBytes) {
        size_t cut = kMaxLabelBytes;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. With 59 ASCII letters and a
        // two-byte "é", the label has 61 bytes; byte 60 is a continuation, so the cut moves back
        // to 59 and drops the whole "é".
        while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) {
            --cut;  // not inside a character
        }
        label.resize(cut);
    }
    return label.empty() ? lang : label;
}

// The uploaded file's bytes, or nothing when it is larger than a subtitle file may be.
std::optional<std::string> readSmall(const FormFile& file) {
    // The size given with the form spares opening a file that is too large; the loop below counts
    // the bytes really read as well.
    if (file.size > static_cast<int64_t>(kMaxSubtitleBytes)) {
        return std::nullopt;
    }
    auto reader = file.open();
    if (!reader) {
        return std::nullopt;
    }
    std::string data;
    char buf[64 << 10];
    for (;;) {
        auto n = (*reader)->read(buf, sizeof buf);
        // Tested before the append, so data never grows past the limit; a read error also ends
        // here, and no partial file is returned.
        if (!n || data.size() + *n > kMaxSubtitleBytes) {
            return std::nullopt;
        }
        if (*n == 0) {
            return data;
        }
        data.append(buf, *n);
    }
}

// Stores the converted file and records it; answers the "My videos" notice to show.
const char* addTrack(App& app, const Request& r, const User& user, const Video& v,
                     const std::string& lang) {
    auto file = r.formFile("subs");
    if (!file || !subtitleName(file->filename)) {
        return "err=subs-type";
    }
    auto data = readSmall(*file);
    if (!data) {
        return "err=subs-type";
    }
    auto vtt = toWebVTT(*data);
    if (!vtt) {
        return "err=subs";
    }
    auto store = ownedObjectStore(app, r, user);
    if (!store) {
        return "err=subs-store";
    }
    // Read before putCaption, which may overwrite the file of an existing track. If saving the
    // record then fails, this list tells whether the key was already in use. When the list cannot
    // be read, nothing has been stored yet.
    auto before = captionTracks(v.ID);
    if (!before) {
        return "err=subs-store";
    }
    auto ref = putCaption(r.ctx, **store, v.ID, lang, std::move(*vtt));
    if (!ref) {
        return "err=subs-store";
    }
    CaptionTrack track{lang, trackLabel(r.formValue("label"), lang), *ref};
    auto replaced = saveCaptionTrack(v.ID, track);
    if (!replaced) {
        logf("subtitles of {}: {}", v.ID, replaced.error().message);
        // The same key holds the file a record already names: it stays.
        bool named = std::any_of(before->begin(), before->end(),
                                 [&](const CaptionTrack& t) { return t.Src == *ref; });
        if (!named) {
            discardStored(**store, *ref, "subtitles");
        }
        return "err=subs-store";
    }
    // The replaced record often names the same key, since the key is built from title and
    // language; the file there is now the new one and must stay. Only a file under a different key
    // is left over.
    if (*replaced && (*replaced)->Src != *ref) {
        discardStored(**store, (*replaced)->Src, "subtitles");
    }
    return "ok=subs";
}

// The record goes first and the file after it, so no record is left naming a deleted file. A
// language without a track also answers subs-removed, which makes sending the form twice harmless.
const char* removeTrack(App& app, const Request& r, const User& user, const Video& v,
                        const std::string& lang) {
    auto removed = removeCaptionTrack(v.ID, lang);
    if (!removed) {
        return "err=subs-store";
    }
    if (*removed) {
        if (auto store = ownedObjectStore(app, r, user)) {
            discardStored(**store, (*removed)->Src, "subtitles");
        }
    }
    return "ok=subs-removed";
}

}  // namespace

Status handleMySubtitles(App& app, const Request& r, ResponseWriter& w) {
    auto owned = ownedTitleOfForm(app, r, isManager);
    if (!owned) {
        return fail(owned.error());
    }
    const User& user = owned->user;
    const Video& v = owned->video;
    // The normalized tag is used for both the storage key and the record, so adding and removing
    // must go through the same step to meet the same track.
    const std::string lang = normalLanguageTag(r.formValue("lang"));
    if (lang.empty()) {
        redirect(w, r, "/my?err=subs-lang", 303);
        return {};
    }
    // Any action other than "remove" is taken as adding. Both functions answer with the query
    // string of the page to return to.
    const char* notice = r.formValue("action") == "remove" ? removeTrack(app, r, user, v, lang)
                                                           : addTrack(app, r, user, v, lang);
    redirect(w, r, std::string("/my?") + notice, 303);
    return {};
}

// Problems are logged and not returned, so the caller goes on whatever happens to the subtitles.
// Each track is handled on its own: one that fails does not hold back the next.
void addUploadedSubtitles(const Context& ctx, const ObjectStore& store, const std::string& id,
                          const std::string& input) {
    const std::string outDir = temporaryDirectory() + "/subs-" + id;
    auto found = extractSubtitles(ctx, input, outDir);
    std::error_code ec;
    if (!found) {
        logf("subtitles of {}: {}", id, found.error().message);
        std::filesystem::remove_all(outDir, ec);
        return;
    }
    for (const auto& skipped : found->notConvertible) {
        logf("subtitles of {}: stream {} ({}, {}) is not convertible to text", id, skipped.stream,
             skipped.codec, skipped.lang);
    }
    for (const auto& track : found->tracks) {
        std::ifstream in(track.path, std::ios::binary);
        std::string vtt{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto ref = putCaption(ctx, store, id, track.lang, std::move(vtt));
        if (!ref) {
            logf("subtitles of {}: {}", id, ref.error().message);
            continue;
        }
        if (auto saved = saveCaptionTrack(id, CaptionTrack{track.lang, track.label, *ref});
            !saved) {
            logf("subtitles of {}: {}", id, saved.error().message);
            discardStored(store, *ref, "subtitles");
        }
    }
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // disturb the caller.
    std::filesystem::remove_all(outDir, ec);
}

std::vector<CaptionsOfTitle> myCaptions(const std::vector<Video>& videos) {
    std::vector<CaptionsOfTitle> out;
    for (const Video& v : videos) {
        auto tracks = captionTracks(v.ID);
        // A title whose tracks cannot be read is left out like one that has none; the others keep
        // the order of the videos given.
        if (tracks && !tracks->empty()) {
            out.push_back(CaptionsOfTitle{v.ID, v.Title, std::move(*tracks)});
        }
    }
    return out;
}
