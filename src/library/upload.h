// Members adding titles (an uploaded file, a link, or both, with an optional poster) and the
// "My videos" page where they replace posters, hide titles and ask for them to be listed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/request.h"
#include "http/response.h"
#include "library/captions.h"
#include "store/document_store.h"

struct App;
class ObjectStore;
struct page;

// GET shows the form; POST adds a title. The multipart body is read part by part, so the file
// flows from the socket into the object store; the value fields must come before the file.
[[nodiscard]] Status handleUpload(App& app, const Request& r, ResponseWriter& w);
// A video file that arrived whole by another way than the form (a resumable upload), with the
// form's fields.
struct ArrivedUpload {
    std::multimap<std::string, std::string> values;  // title, description, category, shelf, url
    std::string filename;                            // the name it was sent under
    BodyReader& file;
};
// Stores the file and adds its title exactly as the form does. Writes the answer of a refusal
// or failure itself; on success returns the address of the new title (or of My videos).
std::optional<std::string> saveArrivedUpload(App& app, const Request& r, ResponseWriter& w,
                                             const User& user, const ArrivedUpload& arrived);
[[nodiscard]] Status handleMy(App& app, const Request& r, ResponseWriter& w);
[[nodiscard]] Status handleMyThumb(App& app, const Request& r, ResponseWriter& w);
[[nodiscard]] Status handleMyPublish(App& app, const Request& r, ResponseWriter& w);

// Stores one of the member's files: in operator mode a member's go to the member's own bucket
// (an error when there is none), everyone else's to the current store. The reference for the
// site's store (pages sign it when they are built); for a member's bucket the resolved URL when
// it gives one, else the reference.
[[nodiscard]] Result<std::string> putOwnedFile(App& app, const Request& r, const User& user,
                                               const std::string& key, BodyReader& body);

// The store a user's files go to (as putOwnedFile chooses it); an error when a member of an
// operator host has no bucket.
[[nodiscard]] Result<std::shared_ptr<ObjectStore>> ownedObjectStore(App& app, const Request& r,
                                                                    const User& user);

// The first steps of the "My videos" forms: the signed-in user and the title the form's "id"
// names, when the user owns it or `mayChangeAny` says the user may change any title. Otherwise
// the error that answers (sign-in, back to /my for a GET, 404, 403, 503).
struct OwnedTitle {
    User user;
    Video video;
};
[[nodiscard]] Result<OwnedTitle> ownedTitleOfForm(App& app, const Request& r,
                                                  bool (*mayChangeAny)(const User&));

// Adds, replaces or removes a title's subtitle track (POST id, action "add" with lang, label and
// the file "subs", or "remove" with lang); the owner and site managers only.
[[nodiscard]] Status handleMySubtitles(App& app, const Request& r, ResponseWriter& w);
// Keeps the text subtitle streams of a title's video file (a local path) as the title's tracks,
// stored in `store`; picture subtitles are logged as not convertible. Runs ffprobe and one ffmpeg
// per stream under ctx: call it where the title is encoded.
void addUploadedSubtitles(const Context& ctx, const ObjectStore& store, const std::string& id,
                          const std::string& input);
// The member's titles that have subtitles, for "My videos".
std::vector<CaptionsOfTitle> myCaptions(const std::vector<Video>& videos);

// Renders "My videos" for the page's user with whatever Error or OK the page carries.
[[nodiscard]] Status handleMyErr(App& app, ResponseWriter& w, const Request& r, page& p);

// The store key of an uploaded video: the id and the extension of the sent name as written, or
// ".mp4" when it has none.
std::string uploadKey(const std::string& id, const std::string& filename);
// The lower-cased extension of a poster name when it is an accepted picture type, else "".
std::string posterExtension(const std::string& filename);

inline constexpr long long kMaxPosterBytes = 6LL << 20;
