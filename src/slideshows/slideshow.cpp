/*
 * Turns a multipart upload of pictures and one music file into a saved show, and renders the pages
 * around it. A POST runs in stages: readShowForm() spools the accepted files to temporary files,
 * then store() copies them into the object store once the form has been read and counted. The
 * record is saved last. The references gathered on the way let discardAll() take the stored files
 * back when the ID or the record fails.
 */
#include "slideshows/slideshow.h"

#include <array>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "app/app.h"
#include "app/record_access.h"
#include "common/strings.h"
#include "http/handler.h"
#include "http/http_error.h"
#include "http/multipart.h"
#include "storage/object_store.h"
#include "store/document_store.h"
#include "web/page.h"
#include "web/visitor.h"

namespace {

// Compared as whole strings with what uploadExtension() returns, so an entry must be in lower case
// and start with the dot.
constexpr std::array<std::string_view, 5> kPhotoExtensions = {".jpg", ".jpeg", ".png", ".webp",
                                                              ".gif"};
constexpr std::array<std::string_view, 6> kMusicExtensions = {".mp3", ".m4a", ".aac",
                                                              ".ogg", ".wav", ".flac"};

// Pictures and music are held in memory up to this much per request, the rest spilled to disk.
constexpr int64_t kShowMemory = 96LL << 20;

// One uploaded file spooled under the server's temporary folder, removed with this object.
struct spooled {
    std::string extension;
    TempFile file;
};

// What the form sent, with every accepted file already in temporary files.
struct showForm {
    std::string title;
    std::string seconds;
    // Counts every file part named "photos", also one whose extension is not accepted, so it can
    // be larger than photos.size().
    int photoParts = 0;
    std::vector<spooled> photos;
    std::optional<spooled> music;
};

// Copies the part the stream stands on into a temporary file, in chunks of up to 64 KiB, so it
// must run before the next parts.next(). A read of zero bytes ends the part.
Result<spooled> spool(MultipartStream& parts, std::string extension) {
    auto file = TempFile::create("slide-");
    if (!file) {
        return tl::unexpected(file.error());
    }
    std::array<char, 64 << 10> buf{};
    while (true) {
        auto n = parts.read(buf.data(), buf.size());
        if (!n) {
            return tl::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        if (auto ok = file->write(std::string_view(buf.data(), *n)); !ok) {
            return tl::unexpected(ok.error());
        }
    }
    // store() opens the file again by its path, so the writing side is closed before the object is
    // handed on.
    file->close();
    return spooled{std::move(extension), std::move(*file)};
}

// Reads the whole form. Photos past the limit end the reading at once: nothing is stored then,
// and what was spooled is removed when the form goes away.
Result<showForm> readShowForm(const Request& r) {
    auto boundary = multipartBoundary(r.headers.get("Content-Type"));
    if (!boundary) {
        return tl::unexpected(boundary.error());
    }
    MultipartLimits limits;
    limits.maxFileMemory = kShowMemory;
    MultipartStream parts(*r.body, *boundary, limits);
    showForm form;
    bool musicSeen = false;
    while (true) {
        auto part = parts.next();
        if (!part) {
            return tl::unexpected(part.error());
        }
        if (!*part) {
            break;
        }
        const MultipartPart& p = **part;
        if (!p.isFile()) {
            auto value = parts.readValue();
            if (!value) {
                return tl::unexpected(value.error());
            }
            // The first non-empty value wins: title parts "", "Trip" and "Other" give "Trip".
            if (p.name == "title" && form.title.empty()) {
                form.title = std::move(*value);
            } else if (p.name == "seconds" && form.seconds.empty()) {
                form.seconds = std::move(*value);
            }
            continue;
        }
        std::string ext = uploadExtension(p.filename);
        if (p.name == "photos") {
            // The count goes up before the extension is looked at. With the limit of 80, the 81st
            // photo part returns a form whose photoParts is 81, which handleShowNew() recognises
            // and refuses.
            if (++form.photoParts > kMaxSlidePhotos) {
                return form;
            }
            if (isSlidePhoto(ext)) {
                auto s = spool(parts, ext);
                if (!s) {
                    return tl::unexpected(s.error());
                }
                form.photos.push_back(std::move(*s));
            }
        } else if (p.name == "music" && !musicSeen) {
            // Set before the extension test, so the first music part settles the matter: after a
            // "song.txt" a later "song.mp3" is ignored.
            musicSeen = true;
            if (isSlideMusic(ext)) {
                auto s = spool(parts, ext);
                if (!s) {
                    return tl::unexpected(s.error());
                }
                form.music = std::move(*s);
            }
        }
    }
    return form;
}

// The start of a new token, or an empty string when none could be made, which store() takes as a
// failure to store.
std::string randomHex8() {
    auto token = newToken();
    return token ? token->substr(0, 8) : std::string();
}

// One file the store kept: its reference and the URL pages play it from.
struct storedFile {
    std::string ref;
    std::string url;
};

// Puts the spooled file under `key` and gives its playable URL, else the stored reference as
// URL; nothing when it could not be stored.
std::optional<storedFile> store(const Request& r, const ObjectStore& objects, const spooled& s,
                                const std::string& prefix) {
    std::string hex = randomHex8();
    if (hex.empty()) {
        return std::nullopt;
    }
    FormFile file;
    file.tempPath = s.file.path();
    auto body = file.open();
    if (!body) {
        return std::nullopt;
    }
    auto ref = objects.Put(r.ctx, prefix + hex + s.extension, **body);
    body->reset();
    if (!ref) {
        return std::nullopt;
    }
    auto url = objects.Resolve(r.ctx, *ref);
    return storedFile{*ref, url && !url->empty() ? *url : *ref};
}

// Undoes the store() calls of a show that will not be saved; a removal that fails does not stop
// the loop.
void discardAll(const ObjectStore& objects, const std::vector<std::string>& refs) {
    for (const std::string& ref : refs) {
        discardStored(objects, ref, "slideshow");
    }
}

void renderForm(App& app, const Request& r, ResponseWriter& w, std::string error) {
    page p = base(app, r, "New slideshow", "slides");
    p.Error = std::move(error);
    render(w, app, "slides-new.html", p);
}

}  // namespace

std::string uploadExtension(std::string_view filename) {
    size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos) {
        return "";
    }
    // Either slash counts: "C:\pics\A.JPG" gives ".jpg", while "v1.2/readme" gives "" because its
    // last dot belongs to the folder.
    size_t sep = filename.find_last_of("/\\");
    if (sep != std::string_view::npos && sep > dot) {
        return "";
    }
    return toLower(filename.substr(dot));
}

bool isSlidePhoto(std::string_view extension) {
    for (std::string_view e : kPhotoExtensions) {
        if (extension == e) {
            return true;
        }
    }
    return false;
}

bool isSlideMusic(std::string_view extension) {
    for (std::string_view e : kMusicExtensions) {
        if (extension == e) {
            return true;
        }
    }
    return false;
}

int slideSeconds(std::string_view text) {
    long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be a number that fits: "7s" stops before the end and "" is no number, so
    // both become 0 and then 4 below. "1" also gives 4, "12" stays 12 and "45" gives 30.
    if (ec != std::errc() || end != text.data() + text.size()) {
        n = 0;
    }
    if (n < 2) {
        return 4;
    }
    return n > 30 ? 30 : static_cast<int>(n);
}

Status handleShows(App& app, const Request& r, ResponseWriter& w) {
    page p = base(app, r, "Slideshows", "slides");
    p.Shows = showStore(app)->listShows();
    render(w, app, "slides.html", p);
    return {};
}

// Membership is checked before the body is read, and the record is saved after the files, so that
// it names only files the store has accepted.
Status handleShowNew(App& app, const Request& r, ResponseWriter& w) {
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    if (r.method != "POST") {
        renderForm(app, r, w, "");
        return {};
    }
    auto form = readShowForm(r);
    if (!form) {
        if (isBodyTooLarge(form.error())) {
            return fail(ErrorCode::TooLarge, form.error().message);
        }
        renderForm(app, r, w, kCouldNotReadPhotos);
        return {};
    }
    if (form->photoParts > kMaxSlidePhotos) {
        renderForm(app, r, w, kTooManyPhotos);
        return {};
    }
    std::shared_ptr<ObjectStore> store_ = objects(app);
    Slideshow show;
    std::vector<std::string> refs;
    for (const spooled& photo : form->photos) {
        // A photo that cannot be stored is left out, and the show goes on with the rest in upload
        // order.
        if (auto kept = store(r, *store_, photo, "slide-")) {
            show.Slides.push_back(std::move(kept->url));
            refs.push_back(std::move(kept->ref));
        }
    }
    // Also reached when photos came but none was accepted or stored. refs is still empty here, so
    // there is nothing to discard.
    if (show.Slides.empty()) {
        renderForm(app, r, w, kNoPhotos);
        return {};
    }
    if (form->music) {
        if (auto kept = store(r, *store_, *form->music, "slide-audio-")) {
            show.Music = std::move(kept->url);
            refs.push_back(std::move(kept->ref));
        }
    }
    // From here on files are in the store, so a failure has to discard them before it returns.
    auto token = newToken();
    if (!token) {
        discardAll(*store_, refs);
        return fail(ErrorCode::Unavailable, token.error().message);
    }
    show.ID = token->substr(0, 10);
    show.Title = std::string(trimSpace(form->title));
    if (show.Title.empty()) {
        show.Title = "Slideshow";
    }
    show.Owner = user->Username;
    show.Seconds = slideSeconds(form->seconds);
    show.Created = static_cast<int64_t>(std::time(nullptr));
    if (auto saved = showStore(app)->saveShow(show); !saved) {
        discardAll(*store_, refs);
        return fail(saveFailed(saved.error()));
    }
    redirect(w, r, "/slideshow/" + show.ID, 303);
    return {};
}

Status handleShowWatch(App& app, const Request& r, ResponseWriter& w) {
    // The cut is by length alone, so the path must start with this prefix: "/slideshow/ab12" gives
    // "ab12".
    std::string id = r.path.substr(std::string_view("/slideshow/").size());
    auto show = showStore(app)->getShow(id);
    if (!show) {
        return fail(pageNotFound());
    }
    page p = base(app, r, show->Title, "slides");
    p.Show = std::move(*show);
    render(w, app, "slides-watch.html", p);
    return {};
}
