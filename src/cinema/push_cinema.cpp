#include "cinema/push_cinema.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <utility>

#include "accounts/bot.h"
#include "accounts/passwords.h"
#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "accounts/signin_check.h"
#include "accounts/signin_throttle.h"
#include "app/app.h"
#include "app/modes.h"
#include "common/strings.h"
#include "http/client.h"
#include "http/handler.h"
#include "http/http_error.h"
#include "http/multipart.h"
#include "library/shelf.h"
#include "library/upload.h"
#include "library/watch_sources.h"
#include "storage/s3_objects.h"
#include "store/interfaces.h"
#include "web/page.h"
#include "web/visitor.h"

namespace {

constexpr std::chrono::seconds kCinemaTimeout{60};
constexpr size_t kAnswerBytes = 4096;

// stat follows symbolic links, so a link to a regular file counts. A folder does not, which keeps
// a bare "/media/" from matching data/uploads/ itself.
bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The member's title list with the message, as the list itself shows errors.
Status showMyError(App& app, const Request& r, ResponseWriter& w, std::string message) {
    page p = base(app, r, "My videos", "my");
    p.Error = std::move(message);
    return handleMyErr(app, w, r, p);
}

// The extension with its dot, or "" without one. A dot before the last slash belongs to a folder
// name: "a.b/clip" gives "", "a.b/clip.mp4" gives ".mp4".
std::string extensionOf(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    return path.substr(dot);
}

// Puts the file under `key`; the resolved URL when there is one, else the stored reference.
Result<std::string> putFile(const Request& r, const ObjectStore& store, const std::string& path,
                            const std::string& key) {
    FormFile file;
    file.tempPath = path;
    auto body = file.open();
    if (!body) {
        return tl::unexpected(body.error());
    }
    auto ref = store.Put(r.ctx, key, **body);
    if (!ref) {
        return tl::unexpected(ref.error().wrap("S3 upload"));
    }
    auto url = store.Resolve(r.ctx, *ref);
    // A failed or empty Resolve is not an error here. The caller gets the stored reference back
    // and must test it with isHTTPURL before sending it on.
    return url && !url->empty() ? *url : *ref;
}

// Joins the pairs in the order given, with names and values both escaped: {"a", "1"}, {"b", "x&y"}
// becomes a=1&b=x%26y, so a value cannot start a new field.
std::string formEncode(std::initializer_list<std::pair<std::string, std::string>> fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        out += (out.empty() ? "" : "&") + queryEscape(name) + "=" + queryEscape(value);
    }
    return out;
}

std::string trimmedHost(std::string_view text) {
    std::string host(trimSpace(text));
    while (!host.empty() && host.back() == '/') {
        host.pop_back();
    }
    return host;
}

}  // namespace

bool isHTTPURL(std::string_view text) {
    return startsWith(text, "http://") || startsWith(text, "https://");
}

std::string localMediaFile(std::string_view reference) {
    std::string ref(trimSpace(reference));
    if (ref.empty()) {
        return "";
    }
    // Folder steps would leave the media folders; such a reference names nothing here.
    if (ref.find("..") != std::string::npos && startsWith(ref, "/media/")) {
        return "";
    }
    // A miss here does not end the search: "/media/encoded/a.mp4" is next tried as
    // data/uploads/encoded/a.mp4, and last as the literal path.
    if (startsWith(ref, "/media/encoded/")) {
        std::string path = "data/encoded/" + ref.substr(std::string_view("/media/encoded/").size());
        if (isFile(path)) {
            return path;
        }
    }
    if (startsWith(ref, "/media/")) {
        std::string path = "data/uploads/" + ref.substr(std::string_view("/media/").size());
        if (isFile(path)) {
            return path;
        }
    }
    if (!isHTTPURL(ref) && isFile(ref)) {
        return ref;
    }
    return "";
}

Status handleAPILibrary(App& app, const Request& r, ResponseWriter& w) {
    if (r.method != "POST") {
        return fail(ErrorCode::MethodNotAllowed, "POST only");
    }
    // Fields come from a URL-encoded body, then the query; never from a multipart body. The
    // password is read from the body alone: an address ends up in logs and histories.
    auto type = parseMediaType(r.headers.get("Content-Type"));
    bool urlEncoded = type && type->type == "application/x-www-form-urlencoded";
    auto field = [&](std::string_view name) {
        return urlEncoded ? r.formValue(name) : r.query(name);
    };
    std::string username(trimSpace(field("username")));
    std::string password = urlEncoded ? r.postFormValue("password") : "";
    // The outcomes are tested in order: a throttled sign-in, a cancelled one, a failed account
    // read, and only then a missing user. Testing the user first would report the earlier cases as
    // a wrong password.
    SignInCheck check = checkSignIn(app, r, username, password);
    if (check.refusedFor.count() > 0) {
        return fail(ErrorCode::TooManyRequests, tooManyAttemptsMessage(check.refusedFor));
    }
    if (check.cancelled) {
        return {};
    }
    if (check.unreadable) {
        return fail(readFailed(*check.unreadable));
    }
    if (!check.user) {
        return fail(ErrorCode::Unauthorized, "sign-in failed");
    }
    const std::optional<User>& user = check.user;

    std::string src(trimSpace(field("src")));
    if (!isHTTPURL(src)) {
        return fail(ErrorCode::Invalid, "src must be an http URL on your S3");
    }
    std::string title(trimSpace(field("title")));
    if (title.empty()) {
        return fail(ErrorCode::Invalid, "title required");
    }
    auto token = newToken();
    if (!token) {
        return fail(ErrorCode::Internal, "could not save");
    }
    Video v;
    v.ID = token->substr(0, 10);
    v.Title = title;
    v.Description = field("description");
    // Channel and Owner come from the signed-in account, not from the form, so a sender cannot
    // file a title under another member.
    v.Channel = user->Name;
    v.Category = field("category");
    v.Duration = field("duration");
    v.Thumb = std::string(trimSpace(field("thumb")));
    v.Src = src;
    v.Shelf = shelfOf(field("shelf"), v.Category);
    v.Created = static_cast<int64_t>(std::time(nullptr));
    v.Owner = user->Username;
    v.Status = "private";
    v.Views = 0;
    if (auto saved = app.media->save(v); !saved) {
        return fail(ErrorCode::Internal, "could not save");
    }
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write("OK " + v.ID + "\n");
    return {};
}

Status handleSendCinema(App& app, const Request& r, ResponseWriter& w) {
    if (!desktopPlayer()) {
        return fail(pageNotFound());
    }
    auto member = requireMember(app, r);
    if (!member) {
        return fail(member.error());
    }
    if (r.method != "POST") {
        redirect(w, r, "/my", 303);
        return {};
    }
    const std::string& username = member->Username;
    auto title = app.media->get(std::string(trimSpace(r.formValue("id"))));
    if (!title && !isNotFound(title.error())) {
        return fail(readFailed(title.error()));
    }
    // An unknown id and another member's title get the same message, so the answer does not reveal
    // which ids exist. Other read errors have already returned above.
    if (!title || title->Owner != username) {
        return showMyError(app, r, w, kNotYourTitle);
    }
    std::string src(trimSpace(title->Src));
    std::string thumb(trimSpace(title->Thumb));
    // A reference into the bucket that holds the title ("s3:key") goes as the link the bucket
    // gives for it.
    if (auto store = storeOfTitle(app, r.ctx, *title)) {
        // Each reference is resolved on its own, and one that cannot be resolved keeps its "s3:"
        // form. For src that means the http test below fails and the local file lookup is tried.
        for (std::string* ref : {&src, &thumb}) {
            if (startsWith(*ref, "s3:")) {
                if (auto url = store->Resolve(r.ctx, *ref); url && !url->empty()) {
                    *ref = *url;
                }
            }
        }
    }

    // Only a video without an http link needs the bucket. When src is already a link, the upload
    // is skipped for the poster too, and thumb is sent as it stands.
    if (!isHTTPURL(src)) {
        auto cfg = loadSavedS3();
        if (!cfg) {
            return showMyError(app, r, w, kNoBucket);
        }
        auto bucket = connectS3(r.ctx, *cfg);
        if (!bucket) {
            return showMyError(app, r, w, "S3: " + bucket.error().message);
        }
        std::string path = localMediaFile(src);
        if (path.empty()) {
            return showMyError(app, r, w, kEncodedMissing);
        }
        // The object key is built from the title's ID, so sending the same title again uses the
        // same key: ID "ab12" with clip.mp4 gives "ab12.mp4", and a .jpg poster gives
        // "ab12-thumb.jpg".
        auto put = putFile(r, *bucket->store, path, title->ID + extensionOf(path));
        if (!put) {
            return showMyError(app, r, w, put.error().message);
        }
        src = *put;
        // The poster is a nicety: a failure keeps the stored one.
        if (std::string poster = localMediaFile(thumb); !poster.empty()) {
            if (auto url =
                    putFile(r, *bucket->store, poster, title->ID + "-thumb" + extensionOf(poster));
                url && isHTTPURL(*url)) {
                thumb = *url;
            }
        }
    }
    // Reached with a non-http src when the upload worked but the bucket gave no link for it. The
    // receiving side would refuse such a src.
    if (!isHTTPURL(src)) {
        return showMyError(app, r, w, kNeedPublicURL);
    }

    std::string override = trimmedHost(r.formValue("cinema"));
    const auto settings = app.settings();
    std::string host = override.empty() ? cinemaHost(*settings) : override;
    ClientRequest post;
    post.method = "POST";
    post.url = host + "/api/library";
    post.headers.set("Content-Type", "application/x-www-form-urlencoded");
    // The user name and password are the ones typed into this form for the Cinema host, not taken
    // from the local session.
    post.body = formEncode({{"username", std::string(trimSpace(r.formValue("username")))},
                            {"password", r.formValue("password")},
                            {"title", title->Title},
                            {"description", title->Description},
                            {"category", title->Category},
                            {"shelf", title->Shelf},
                            {"duration", title->Duration},
                            {"src", src},
                            {"thumb", thumb}});
    post.timeout = kCinemaTimeout;
    // The password travels in the body: a redirect is reported, never followed.
    post.redirects = RedirectPolicy::none();
    // A host typed into the form is the visitor's choice, so it gets the outbound guard; the
    // configured host is the owner's.
    if (!override.empty()) {
        post.addressGuard = settings->upstreams;
    }
    // Only the first 4 KiB of the answer are kept for the message; the rest is drained.
    std::string answer;
    // The subtraction cannot wrap, since answer never grows past kAnswerBytes: with 4000 bytes
    // held, a 500-byte chunk adds 96, and later chunks add nothing. Returning true keeps the
    // transfer going, so a long answer does not turn into a failed request.
    post.onBody = [&answer](std::string_view chunk) {
        answer.append(chunk.substr(0, kAnswerBytes - answer.size()));
        return true;
    };
    post.ctx = r.ctx;
    auto reply = app.outbound->send(post);
    if (!reply) {
        return showMyError(app, r, w, "Cinema: " + reply.error().message);
    }
    // As redirects are not followed, a 3xx reply arrives here as it is and is shown as a failure
    // with its status, like a 4xx or 5xx.
    if (reply->status < 300) {
        redirect(w, r, "/my?ok=cinema", 303);
        return {};
    }
    return showMyError(app, r, w, fmt::format("Cinema ({}): {}", reply->status, trimSpace(answer)));
}
