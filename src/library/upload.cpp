#include "library/upload.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "accounts/visibility.h"
#include "app/app.h"
#include "app/modes.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/handler.h"
#include "http/http_error.h"
#include "http/multipart.h"
#include "library/encode_jobs.h"
#include "library/encode_status.h"
#include "library/shelf.h"
#include "library/tus.h"
#include "media/classify.h"
#include "media/encoder.h"
#include "media/subtitles.h"
#include "storage/object_store.h"
#include "storage/settings.h"
#include "store/interfaces.h"
#include "web/page.h"
#include "web/visitor.h"

namespace {

constexpr const char* kNoBucketUpload =
    "This host does not store member files. Add your Storj or S3 keys under Storage, then "
    "upload.";
constexpr const char* kNothingToAdd =
    "Add a YouTube or web video URL, or choose an MP4 file to upload.";
constexpr const char* kUnreadable = "This file is not a video we can read";

// What the upload page says happens to a file in this mode, and whether the member has anywhere
// to put one.
struct UploadInfo {
    std::string Mode;  // "background", "as-sent" or "wait"
    std::string Text;
    bool NoBucket = false;  // a member of an operator host without a bucket of their own
};
BOOST_DESCRIBE_STRUCT(UploadInfo, (), (Mode, Text, NoBucket))

// A title of "My videos" with its background encode, when it has one.
struct MyVideo : Video {
    std::optional<EncodeView> Encode;
};
BOOST_DESCRIBE_STRUCT(MyVideo, (Video), (Encode))

bool backgroundEncoding(const App& app) {
    return !desktopPlayer() && app.encodes && app.encodes->working();
}

bool isMember(const User& u) { return !isSuper(u); }

UploadInfo uploadInfo(const App& app, const User& user) {
    UploadInfo info;
    info.NoBucket = operatorMode() && isMember(user) && !loadUserS3(user.Username);
    if (backgroundEncoding(app)) {
        info.Mode = "background";
        info.Text =
            "Files are kept as sent and turned into a 720p stream in the background: a title "
            "plays as sent until its stream is ready, and My videos shows how far it is.";
    } else if (desktopPlayer() && app.encodes) {
        info.Mode = "wait";
        info.Text = "Files are turned into a 720p stream while you wait.";
    } else {
        info.Mode = "as-sent";
        info.Text = "Files are stored and played as sent, without being converted.";
    }
    return info;
}

std::vector<MyVideo> withEncodes(const App& app, const std::vector<Video>& videos) {
    std::vector<MyVideo> out;
    out.reserve(videos.size());
    for (const Video& v : videos) {
        MyVideo row;
        static_cast<Video&>(row) = v;
        applyRendition(app, row);
        row.Encode = encodeViewOf(app, v.ID);
        out.push_back(std::move(row));
    }
    return out;
}

// Whether ffprobe finds sound or pictures in the stored upload; true when ffprobe is not
// installed (the file is then kept as sent, unchecked).
Result<bool> readableUpload(const Context& ctx, const std::string& stored) {
    static const std::string probe = lookPath("ffprobe");
    if (probe.empty()) {
        return true;
    }
    return probeReadable(ctx, probe, probeTarget(stored));
}

// The store a user's files go to; an error when a member of an operator host has no bucket.
Result<std::shared_ptr<ObjectStore>> ownedStore(App& app, const Request& r, const User& user) {
    if (operatorMode() && isMember(user)) {
        auto choice = userObjectStore(r.ctx, user.Username, app.settings()->upstreams);
        if (!choice) {
            return tl::unexpected(choice.error());
        }
        return choice->store;
    }
    return objects(app);
}

// Whether the user's files go to the site's own store, whose references every page can turn
// into URLs when it is built.
bool siteOwned(const User& user) { return !(operatorMode() && isMember(user)); }

// A URL that can be fetched now for a stored reference (the reference itself when the store has
// none).
std::string fetchable(const Context& ctx, const ObjectStore& store, const std::string& ref) {
    auto url = store.Resolve(ctx, ref);
    return (url && !url->empty()) ? *url : ref;
}

// What a record keeps of a stored file beside a title (a subtitle track): the reference for the
// site's store, signed when a page is built; a URL for a member's own bucket. A title's own file
// and poster keep the reference whichever store holds them: the pages sign it with the store of
// the title's owner, since a presigned link kept instead would stop playing once it expires.
std::string keptAs(const Context& ctx, const ObjectStore& store, const std::string& ref,
                   bool site) {
    return site ? ref : fetchable(ctx, store, ref);
}

Result<std::string> putAndKeep(const Context& ctx, ObjectStore& store, const std::string& key,
                               BodyReader& body, bool site) {
    auto ref = store.Put(ctx, key, body);
    if (!ref) {
        return ref;
    }
    return keptAs(ctx, store, *ref, site);
}

// Removes the file of an upload that was refused or could not be saved after it arrived.
void discardUpload(const std::shared_ptr<ObjectStore>& store, const std::string& ref) {
    if (store && !ref.empty()) {
        discardStored(*store, ref, "upload");
    }
}

// The result includes the dot and keeps its case. A dot before the last slash belongs to a folder,
// so "a.b/clip" gives "" while "a.b/clip.mp4" gives ".mp4". Both slash kinds count, whichever
// system the name comes from.
std::string lastExtension(const std::string& filename) {
    size_t slash = filename.find_last_of("/\\");
    size_t dot = filename.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    return filename.substr(dot);
}

void renderStatus(ResponseWriter& w, App& app, const std::string& name, const page& p, int status) {
    if (status == 200) {
        render(w, app, name, p);
        return;
    }
    auto html = app.tpl ? renderPage(*app.tpl, name, p) : fail(ErrorCode::Internal, "templates");
    if (!html) {
        writeError(w, renderFailed());
        return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Content-Length", std::to_string(html->size()));
    w.writeHeader(status);
    w.write(*html);
}

// Stores the upload's poster and saves the title again with it. Any failure leaves the title as
// saved, without a poster file that no record names.
void addPoster(App& app, const Request& r, const User& user, Video& v, const std::string& ext,
               const std::string& data) {
    auto store = ownedStore(app, r, user);
    if (!store) {
        return;
    }
    BytesBody reader(data);
    auto ref = (*store)->Put(r.ctx, v.ID + "-thumb" + ext, reader);
    if (!ref) {
        return;
    }
    const std::string before = v.Thumb;
    v.Thumb = *ref;
    if (auto saved = app.media->save(v); !saved) {
        logf("upload {}: poster not saved: {}", v.ID, saved.error().message);
        v.Thumb = before;
        discardStored(**store, *ref, "upload poster");
    }
}

// The first ten characters of a token, or empty when none could be made. Ids also become the stem
// of storage keys.
std::string newID() {
    auto token = newToken();
    return token ? token->substr(0, 10) : std::string();
}

// What the upload form sent.
struct UploadForm {
    std::multimap<std::string, std::string> values;
    std::string stored;                  // what the title keeps of the file, "" when none was kept
    std::string storedRef;               // the reference of that file
    std::string storedURL;               // a URL it can be read from now
    std::shared_ptr<ObjectStore> store;  // where that file went
    std::optional<Error> storeFailed;    // the store refused the file
    bool noBucket = false;  // a member of an operator host without a bucket sent a file
    std::optional<std::string> posterData;  // a poster within the size limit
    std::string posterName;
    std::string id;

    // A missing field reads as "", so callers cannot tell it from one left blank.
    std::string value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? "" : it->second;
    }
};

// Reads the multipart body. Returns the status to answer with when the body itself fails.
Result<UploadForm> readUploadForm(App& app, const Request& r, const User& user) {
    UploadForm form;
    auto boundary = multipartBoundary(r.headers.get("Content-Type"));
    if (!boundary) {
        // A URL-encoded form: links only.
        if (auto parsed = r.parseForm(); !parsed) {
            return tl::unexpected(parsed.error());
        }
        for (const auto& [k, v] : r.form().postValues) {
            form.values.emplace(k, v);
        }
        return form;
    }
    MultipartStream parts(*r.body, *boundary);
    auto fail_ = [&](Error e) -> Result<UploadForm> {
        discardUpload(form.store, form.storedRef);
        return tl::unexpected(std::move(e));
    };
    for (;;) {
        auto part = parts.next();
        if (!part) {
            return fail_(part.error());
        }
        if (!*part) {
            break;
        }
        const MultipartPart& p = **part;
        if (!p.isFile()) {
            auto v = parts.readValue();
            if (!v) {
                return fail_(v.error());
            }
            form.values.emplace(p.name, std::move(*v));
            continue;
        }
        if (p.name == "file" && form.storedRef.empty() && !form.storeFailed &&
            !trimSpace(form.value("title")).empty()) {
            auto store = ownedStore(app, r, user);
            if (!store) {
                form.noBucket = true;
                continue;  // the rest of the part is skipped
            }
            form.id = newID();
            auto ref = (*store)->Put(r.ctx, uploadKey(form.id, p.filename), parts);
            if (!ref) {
                if (isBodyTooLarge(ref.error()) || r.ctx.cancelled()) {
                    return fail_(ref.error());
                }
                form.storeFailed = ref.error();  // the rest of the part is skipped
                continue;
            }
            form.store = *store;
            form.storedRef = *ref;
            form.stored = *ref;
            form.storedURL = fetchable(r.ctx, **store, *ref);
            continue;
        }
        if (p.name == "thumb" && !form.posterData) {
            std::string data;
            char buf[64 << 10];
            bool tooLarge = false;
            for (;;) {
                auto n = parts.read(buf, sizeof buf);
                if (!n) {
                    return fail_(n.error());
                }
                if (*n == 0) {
                    break;
                }
                if (static_cast<long long>(data.size() + *n) > kMaxPosterBytes) {
                    tooLarge = true;
                    data.clear();
                    data.shrink_to_fit();
                    break;  // the rest is skipped by next()
                }
                data.append(buf, *n);
            }
            if (!tooLarge && !data.empty()) {
                form.posterData = std::move(data);
                form.posterName = p.filename;
            }
        }
    }
    return form;
}

// Everything after the form's bytes have arrived: the refusals, the readability check, the
// title's record, its poster and its background job. Writes the answer of a refusal or failure
// itself; on success returns the address the member goes to next.
std::optional<std::string> saveUploadedTitle(App& app, const Request& r, ResponseWriter& w, page& p,
                                             const User& user, UploadForm& form) {
    const std::string title(trimSpace(form.value("title")));
    if (title.empty()) {
        p.Error = "Title is required";
        render(w, app, "upload.html", p);
        return std::nullopt;
    }
    if (form.noBucket) {
        p.Error = kNoBucketUpload;
        render(w, app, "upload.html", p);
        return std::nullopt;
    }
    if (form.storeFailed) {
        answerError(r, w,
                    Error{ErrorCode::Unavailable,
                          "Could not store the file: " + form.storeFailed->message});
        return std::nullopt;
    }
    const std::string url(trimSpace(form.value("url")));
    if (form.stored.empty() && url.empty()) {
        p.Error = kNothingToAdd;
        render(w, app, "upload.html", p);
        return std::nullopt;
    }
    if (!form.stored.empty()) {
        auto readable = readableUpload(r.ctx, form.storedURL);
        if (!readable || !*readable) {
            discardUpload(form.store, form.storedRef);
            if (r.ctx.cancelled()) {
                return std::nullopt;
            }
            p.Error = kUnreadable;
            renderStatus(w, app, "upload.html", p, 415);
            return std::nullopt;
        }
    }
    Video v;
    v.ID = form.id.empty() ? newID() : form.id;
    if (v.ID.empty()) {
        answerError(r, w, Error{ErrorCode::Unavailable, "503 service unavailable"});
        return std::nullopt;
    }

    std::string playback;
    std::string poster;
    std::chrono::duration<double> duration{0};
    bool encoded = false;
    if (!form.stored.empty() && desktopPlayer() && app.encode) {
        auto result = app.encode->Submit(r.ctx, EncodeJob{v.ID, form.storedURL});
        if (result) {
            encoded = true;
            // Played as sent: the title keeps the file's reference, not the link it was read by.
            playback = result->PlaybackURL == form.storedURL ? form.stored : result->PlaybackURL;
            poster = result->ThumbURL;
            duration = result->Duration;
        }
        if (result && !result->Failure.empty() && !r.ctx.cancelled()) {
            // Played as sent, under its own name: no borrowed poster, and the page says why.
            poster.clear();
            if (app.encodes) {
                if (auto marked = app.encodes->markFailed(v.ID, result->Failure); !marked) {
                    logf("upload {}: {}", v.ID, marked.error().message);
                }
            }
        }
    } else {
        playback = form.stored;
    }
    if (r.ctx.cancelled()) {
        discardUpload(form.store, form.storedRef);
        return std::nullopt;  // nobody is waiting for the title
    }
    v.Duration = formatDuration(duration);
    if (!url.empty() && (playback.empty() || form.stored.empty())) {
        LiveLink link = classifyLiveURL(url);
        v.Src = url;
        v.Thumb = poster;
        if (link.kind == "youtube") {
            v.Thumb = "https://i.ytimg.com/vi/" + link.value + "/hqdefault.jpg";
            v.Duration = "YouTube";
        } else if (link.kind == "youtube-pl") {
            v.Duration = "Playlist";
        }
    } else {
        v.Src = playback;
        v.Thumb = poster;
    }
    v.Title = title;
    v.Description = form.value("description");
    v.Channel = user.Name;
    v.Category = form.value("category");
    v.Shelf = shelfOf(form.value("shelf"), v.Category);
    v.Created = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    v.Owner = user.Username;
    v.Status = (operatorMode() && isMember(user)) ? "private" : "";
    v.Views = 0;
    if (auto saved = app.media->save(v); !saved) {
        discardUpload(form.store, form.storedRef);
        answerError(r, w, saveFailed(saved.error()));
        return std::nullopt;
    }
    // Text subtitle tracks of the file become the title's WebVTT tracks (in the background mode
    // too, where the rendition comes later: they are read from the file as sent).
    if ((encoded || backgroundEncoding(app)) && form.store &&
        startsWith(form.storedRef, "/media/")) {
        addUploadedSubtitles(r.ctx, *form.store, v.ID,
                             "data/uploads/" + form.storedRef.substr(std::strlen("/media/")));
    }

    if (form.posterData) {
        const std::string ext = posterExtension(form.posterName);
        if (!ext.empty()) {
            addPoster(app, r, user, v, ext, *form.posterData);
        }
    }
    if (!form.stored.empty() && v.Src == form.stored && backgroundEncoding(app) &&
        app.settings()->encodeUploads) {
        // The title plays as sent until its job has made the 720p stream.
        const std::string owner = (operatorMode() && isMember(user)) ? user.Username : "";
        if (auto queued = app.encodes->add(v.ID, form.stored, owner); !queued) {
            logf("upload {}: no encode: {}", v.ID, queued.error().message);
        }
    }
    return v.Status == "private" ? "/my?ok=private" : "/watch/" + v.ID;
}

}  // namespace

// With the id "ab12", "Trip.MOV" gives "ab12.MOV" and a name without an extension gives
// "ab12.mp4". The rest of the user's file name is dropped, so two uploads of the same name get
// different keys.
std::string uploadKey(const std::string& id, const std::string& filename) {
    std::string ext = lastExtension(filename);
    return id + (ext.empty() ? ".mp4" : ext);
}

// Judges by the name alone, not by the content: "Me.PNG" gives ".png" and "me.svg" gives "".
// Callers take "" as a refusal.
std::string posterExtension(const std::string& filename) {
    std::string ext = toLower(lastExtension(filename));
    for (const char* ok : {".jpg", ".jpeg", ".png", ".webp", ".gif"}) {
        if (ext == ok) {
            return ext;
        }
    }
    return "";
}

Result<std::shared_ptr<ObjectStore>> ownedObjectStore(App& app, const Request& r,
                                                      const User& user) {
    return ownedStore(app, r, user);
}

Result<std::string> putOwnedFile(App& app, const Request& r, const User& user,
                                 const std::string& key, BodyReader& body) {
    auto store = ownedStore(app, r, user);
    if (!store) {
        return tl::unexpected(store.error());
    }
    return putAndKeep(r.ctx, **store, key, body, siteOwned(user));
}

Status handleMyErr(App& app, ResponseWriter& w, const Request& r, page& p) {
    (void)r;
    MediaQuery q;
    q.Owner = p.User ? p.User->Username : "";
    q.IncludePending = true;
    auto list = app.media->list(q);
    if (!list) {
        return fail(readFailed(list.error()));
    }
    p.Videos = std::move(*list);
    p.MyVideos = withEncodes(app, p.Videos);
    auto html = renderPage(*app.tpl, "my.html", p);
    if (!html) {
        return fail(ErrorCode::Internal, html.error().message);
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Content-Length", std::to_string(html->size()));
    w.writeHeader(200);
    w.write(*html);
    return {};
}

Status handleUpload(App& app, const Request& r, ResponseWriter& w) {
    if (isTusRequest(r)) {
        return handleTus(app, r, w);
    }
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    page p = base(app, r, "Upload", "");
    const std::string ok = r.query("ok");
    if (ok == "pending") {
        p.OK = "Asked to go public. Hidden until the owner approves.";
    } else if (ok == "private") {
        p.OK =
            "Saved as private. Only you can watch it. Request public from My videos when you "
            "want it listed.";
    }
    p.Upload = uploadInfo(app, *user);
    if (r.method != "POST") {
        render(w, app, "upload.html", p);
        return {};
    }

    auto form = readUploadForm(app, r, *user);
    if (!form) {
        if (r.ctx.cancelled()) {
            return {};
        }
        const bool tooLarge = isBodyTooLarge(form.error());
        p.Error = tooLarge ? "That file is larger than this server accepts (" +
                                 formatByteSize(r.maxBody) + ")."
                           : "The upload did not arrive whole. Please try again.";
        renderStatus(w, app, "upload.html", p, tooLarge ? 413 : 400);
        return {};
    }
    if (auto to = saveUploadedTitle(app, r, w, p, *user, *form)) {
        redirect(w, r, *to, 303);
    }
    return {};
}

std::optional<std::string> saveArrivedUpload(App& app, const Request& r, ResponseWriter& w,
                                             const User& user, const ArrivedUpload& arrived) {
    page p = base(app, r, "Upload", "");
    p.Upload = uploadInfo(app, user);
    UploadForm form;
    form.values = arrived.values;
    if (auto store = ownedStore(app, r, user); !store) {
        form.noBucket = true;
    } else if (!trimSpace(form.value("title")).empty()) {
        form.id = newID();
        auto ref = (*store)->Put(r.ctx, uploadKey(form.id, arrived.filename), arrived.file);
        if (!ref) {
            form.storeFailed = ref.error();
        } else {
            form.store = *store;
            form.storedRef = *ref;
            form.stored = *ref;
            form.storedURL = fetchable(r.ctx, **store, *ref);
        }
    }
    return saveUploadedTitle(app, r, w, p, user, form);
}

Status handleMy(App& app, const Request& r, ResponseWriter& w) {
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    page p = base(app, r, "My videos", "my");
    static const std::pair<const char*, const char*> kOK[] = {
        {"thumb", "Poster updated."},
        {"cinema", "Sent to Cinema as private. Sign in there \u2192 My videos."},
        {"hidden", "That title is private again."},
        {"private", "Saved as private. Request public when you want it listed."},
        {"requested", "Public request sent. It stays hidden until approved."},
        {"subs", "Subtitles saved."},
        {"subs-removed", "Subtitles removed."},
    };
    static const std::pair<const char*, const char*> kErr[] = {
        {"thumb", "Choose a JPG, PNG, WebP, or GIF poster (up to 6 MB)."},
        {"thumb-type", "Choose a JPG, PNG, WebP, or GIF poster (up to 6 MB)."},
        {"thumb-store", "Could not store that poster."},
        {"subs", kNotSubtitles.data()},
        {"subs-type", "Choose an SRT, WebVTT, or ASS subtitle file (up to 2 MB)."},
        {"subs-lang", "Give the language as a tag such as en or pt-BR."},
        {"subs-store", "Could not store those subtitles."},
    };
    for (const auto& [key, text] : kOK) {
        if (r.query("ok") == key) {
            p.OK = text;
        }
    }
    for (const auto& [key, text] : kErr) {
        if (r.query("err") == key) {
            p.Error = text;
        }
    }
    MediaQuery q;
    q.Owner = user->Username;
    q.IncludePending = true;
    q.Sort = "recent";
    auto list = app.media->list(q);
    if (!list) {
        return fail(readFailed(list.error()));
    }
    p.Videos = std::move(*list);
    p.MyVideos = withEncodes(app, p.Videos);
    p.MyCaptions = myCaptions(p.Videos);
    render(w, app, "my.html", p);
    return {};
}

Result<OwnedTitle> ownedTitleOfForm(App& app, const Request& r, bool (*mayChangeAny)(const User&)) {
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    if (r.method != "POST") {
        return fail(seeOther("/my"));
    }
    const std::string id(trimSpace(r.formValue("id")));
    auto v = app.media->get(id);
    if (!v) {
        return fail(isNotFound(v.error()) ? pageNotFound() : readFailed(v.error()));
    }
    if (!equalsFold(user->Username, v->Owner) && !mayChangeAny(*user)) {
        return fail(ErrorCode::Forbidden, "forbidden");
    }
    return OwnedTitle{std::move(*user), std::move(*v)};
}

Status handleMyThumb(App& app, const Request& r, ResponseWriter& w) {
    auto owned = ownedTitleOfForm(app, r, isSuper);
    if (!owned) {
        return fail(owned.error());
    }
    const User& user = owned->user;
    Video& v = owned->video;
    auto file = r.formFile("thumb");
    if (!file || file->size > kMaxPosterBytes) {
        redirect(w, r, "/my?err=thumb", 303);
        return {};
    }
    const std::string ext = posterExtension(file->filename);
    if (ext.empty()) {
        redirect(w, r, "/my?err=thumb-type", 303);
        return {};
    }
    auto reader = file->open();
    if (!reader) {
        redirect(w, r, "/my?err=thumb-store", 303);
        return {};
    }
    auto url = putOwnedFile(app, r, user, v.ID + "-thumb" + ext, **reader);
    if (!url || url->empty()) {
        redirect(w, r, "/my?err=thumb-store", 303);
        return {};
    }
    v.Thumb = *url;
    if (auto saved = app.media->save(v); !saved) {
        return fail(saveFailed(saved.error()));
    }
    redirect(w, r, "/my?ok=thumb", 303);
    return {};
}

Status handleMyPublish(App& app, const Request& r, ResponseWriter& w) {
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    if (r.method != "POST") {
        return fail(seeOther("/my"));
    }
    const std::string id(trimSpace(r.formValue("id")));
    auto v = app.media->get(id);
    if (!v && !isNotFound(v.error())) {
        return fail(readFailed(v.error()));
    }
    if (!v || !equalsFold(v->Owner, user->Username)) {
        redirect(w, r, "/my?err=1", 303);
        return {};
    }
    const std::string action = r.formValue("action");
    const char* done = nullptr;
    if (action == "make-private") {
        v->Status = "private";
        done = "/my?ok=hidden";
    } else if (action == "request-public" && !videoPublic(*v)) {
        v->Status = "pending";
        done = "/my?ok=requested";
    } else {
        redirect(w, r, "/my", 303);
        return {};
    }
    if (auto saved = app.media->save(*v); !saved) {
        return fail(saveFailed(saved.error()));
    }
    redirect(w, r, done, 303);
    return {};
}
