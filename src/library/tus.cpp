/*
 * Serves resumable uploads by the tus protocol: a POST creates an empty data file with a JSON
 * description beside it, PATCH requests append to the data file, and the last byte hands it to
 * saveArrivedUpload. The size of the data file is the upload's offset, so no separate counter has
 * to be kept in step with it. answerTus checks the version and the session, then handleOne checks
 * the owner before an existing upload is touched. A refusal travels back as a failed Status, to
 * which handleTus adds the protocol's headers. BusyMark keeps two requests from changing one
 * upload at the same time.
 */
#include "library/tus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "accounts/sessions.h"
#include "app/app.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "http/handler.h"
#include "http/tus_metadata.h"
#include "library/upload.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kVersion = "1.0.0";
// Not under data/tmp, which every start empties: an upload survives a restart of the server.
constexpr const char* kDir = "data/tus";
// The age counts from the upload's creation; later PATCH requests do not extend it.
constexpr auto kUnfinishedFor = std::chrono::hours(24);

// The fields of the upload form a resumable upload may carry, and the file's name.
const std::set<std::string> kFields = {"title", "description", "category", "shelf",
                                       "url",   "filename",    "name"};

// What is known of one upload besides its bytes.
struct TusInfo {
    std::string owner;
    // The total size declared at creation. It never changes, and the upload is complete when the
    // data file reaches it.
    long long length = 0;
    long long created = 0;  // seconds since the epoch
    std::multimap<std::string, std::string> values;
};

long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The id goes into the path unchanged, so one that comes from a request has to pass validID first.
std::string dataPath(const std::string& id) { return std::string(kDir) + "/" + id; }
std::string infoPath(const std::string& id) { return dataPath(id) + ".json"; }

// Neither a slash nor a dot is a hex digit, so an accepted id names a file directly in kDir. The
// ids newToken makes have to fit this form, or a new upload could not be reached again. The cast
// is needed because isxdigit is undefined for negative char values.
bool validID(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

std::optional<TusInfo> loadInfo(const std::string& id) {
    std::ifstream in(infoPath(id));
    // A missing file parses as a discarded value, which is not an object, so it reads as no
    // upload.
    json j = json::parse(in, nullptr, false);
    if (!j.is_object()) {
        return std::nullopt;
    }
    TusInfo info;
    info.owner = j.value("owner", "");
    info.length = j.value("length", 0LL);
    // A missing time reads as 0, which makes the upload old enough for the next sweep.
    info.created = j.value("created", 0LL);
    if (auto values = j.find("values"); values != j.end() && values->is_object()) {
        for (auto it = values->begin(); it != values->end(); ++it) {
            if (it->is_string()) {
                info.values.emplace(it.key(), it->get<std::string>());
            }
        }
    }
    return info;
}

Status saveInfo(const std::string& id, const TusInfo& info) {
    json values = json::object();
    for (const auto& [k, v] : info.values) {
        // A JSON object holds one value per key, so of a repeated field only the last is kept.
        values[k] = v;
    }
    json j = {{"owner", info.owner},
              {"length", info.length},
              {"created", info.created},
              {"values", values}};
    std::ofstream out(infoPath(id), std::ios::trunc);
    out << j.dump();
    // Closing flushes the buffer, so a full disk shows up in the test below and not after success
    // was reported.
    out.close();
    if (!out) {
        return fail(ErrorCode::Internal, "cannot write " + infoPath(id));
    }
    return {};
}

void removeUpload(const std::string& id) {
    std::error_code ec;
    fs::remove(dataPath(id), ec);
    fs::remove(infoPath(id), ec);
}

// The -1 for a missing file can never equal an offset from parseCount, which is not negative.
long long offsetOf(const std::string& id) {
    struct stat st {};
    return ::stat(dataPath(id).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Removes the uploads created more than a day ago, and any stray file without its pair.
void sweepUnfinished() {
    std::error_code ec;
    const long long cutoff =
        nowSeconds() - std::chrono::duration_cast<std::chrono::seconds>(kUnfinishedFor).count();
    for (const auto& entry : fs::directory_iterator(kDir, ec)) {
        std::string name = entry.path().filename().string();
        // Both files of a pair give the same id: "X" and "X.json" both give "X". Once the
        // description is removed, loadInfo finds nothing for the data file, which then goes as a
        // stray.
        std::string id = name.substr(0, name.find('.'));
        auto info = loadInfo(id);
        if (!info || info->created < cutoff) {
            std::error_code rm;
            fs::remove(entry.path(), rm);
        }
    }
}

// The uploads a PATCH is writing now: a second PATCH of one waits its turn (423, retried).
std::mutex busyMu;
// Guarded by busyMu, which is held only while the set is changed and not during the write itself.
std::set<std::string> busy;

// Marks an upload as being changed for as long as the object lives. The insert fails when another
// request holds the id, and held_ then stops the destructor from erasing that request's mark.
class BusyMark {
public:
    explicit BusyMark(std::string id) : id_(std::move(id)) {
        std::lock_guard lock(busyMu);
        held_ = busy.insert(id_).second;
    }
    ~BusyMark() {
        if (held_) {
            std::lock_guard lock(busyMu);
            busy.erase(id_);
        }
    }
    bool held() const { return held_; }

private:
    std::string id_;
    bool held_ = false;
};

// Signs are refused before parsing, so a result is never negative: " 42 " gives 42, while "-1",
// "+5" and empty text give nothing.
std::optional<long long> parseCount(std::string_view text) {
    text = trimSpace(text);
    long long n = 0;
    if (text.empty() || text.front() == '-' || text.front() == '+' || !parseInt64(text, n)) {
        return std::nullopt;
    }
    return n;
}

// An answer without a body; refusals are answered by handleTus.
void answer(ResponseWriter& w, int status) {
    w.header().set("Tus-Resumable", kVersion);
    w.header().set("Cache-Control", "no-store");
    w.header().set("Content-Length", "0");
    // Callers set their own headers before calling, since this is where the status goes out.
    w.writeHeader(status);
}

// Both the advertised Tus-Max-Size and the check in create come from here, so they cannot differ.
long long maxSize(const Settings& settings) { return uploadLimitBytes(settings.maxUploadBytes); }

void options(const Settings& settings, ResponseWriter& w) {
    w.header().set("Tus-Version", kVersion);
    w.header().set("Tus-Extension", "creation,termination");
    w.header().set("Tus-Max-Size", std::to_string(maxSize(settings)));
    answer(w, 204);
}

Status create(App& app, const Request& r, ResponseWriter& w, const User& user) {
    // All the request's headers are checked before anything is created on disk, so a refusal here
    // leaves nothing behind. A length of 0 is accepted; an empty PATCH at offset 0 then completes
    // the upload.
    auto length = parseCount(r.headers.get("Upload-Length"));
    if (!length) {
        return fail(ErrorCode::Invalid, "Upload-Length is required");
    }
    if (const long long max = maxSize(*app.settings()); *length > max) {
        return fail(ErrorCode::TooLarge,
                    "That file is larger than this server accepts (" + formatByteSize(max) + ").");
    }
    auto values = parseTusMetadata(r.headers.get("Upload-Metadata"));
    if (!values) {
        return fail(ErrorCode::Invalid, "Upload-Metadata is malformed");
    }
    // Fields outside kFields are dropped without an error and never reach the description file.
    std::erase_if(*values, [](const auto& kv) { return !kFields.contains(kv.first); });
    auto title = values->find("title");
    if (title == values->end() || trimSpace(title->second).empty()) {
        return fail(ErrorCode::Invalid, "Title is required");
    }
    (void)app;
    std::error_code ec;
    // A failure here is not checked, because the open below then fails too and gives the refusal.
    fs::create_directories(kDir, ec);
    sweepUnfinished();
    auto id = newToken();
    if (!id) {
        return fail(ErrorCode::Unavailable, "503 service unavailable");
    }
    TusInfo info{user.Username, *length, nowSeconds(), std::move(*values)};
    // O_EXCL makes the open fail if the id is already in use, instead of sharing another upload's
    // file.
    UniqueFd fd(::open(dataPath(*id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid() || !saveInfo(*id, info)) {
        removeUpload(*id);
        return fail(ErrorCode::Unavailable,
                    "Could not store the file: no room for a partial upload");
    }
    w.header().set("Location", "/upload/" + *id);
    w.header().set("Upload-Offset", "0");
    answer(w, 201);
    return {};
}

// Appends the body at the upload's end, or fails with the refusal.
Status append(const Request& r, const std::string& id, const TusInfo& info, long long offset) {
    // With a length of 1000 and an offset of 600 there is room for 400, so a declared body of 500
    // is refused before a byte is written. The loop below checks again by what really arrives.
    const long long room = info.length - offset;
    if (r.contentLength > room) {
        return fail(ErrorCode::TooLarge, "The body goes past Upload-Length");
    }
    // Without O_CREAT, an upload removed in the meantime is not brought back as a file without its
    // description.
    UniqueFd fd(::open(dataPath(id).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(ErrorCode::Unavailable, "Could not store the file");
    }
    char buf[64 << 10];
    long long written = 0;
    for (;;) {
        auto n = r.body->read(buf, sizeof buf);
        if (!n || *n == 0) {
            break;  // a cut connection keeps what arrived: the client asks HEAD and goes on
        }
        if (written + static_cast<long long>(*n) > room) {
            // Cuts off everything this request wrote, so the upload stands where it did before.
            // With room for 400, 380 bytes written and 50 more read, the file goes back to offset.
            if (::ftruncate(fd.get(), offset) != 0) {
                logf("tus {}: truncate: {}", id, std::strerror(errno));
            }
            return fail(ErrorCode::TooLarge, "The body goes past Upload-Length");
        }
        // write may take fewer bytes than asked, so the rest is offered again; an interrupted call
        // is simply repeated.
        for (size_t done = 0; done < *n;) {
            ssize_t put = ::write(fd.get(), buf + done, *n - done);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                // Bytes already written stay in the file and count towards the offset that HEAD
                // reports next.
                return fail(ErrorCode::Unavailable, "Could not store the file");
            }
            done += static_cast<size_t>(put);
        }
        written += static_cast<long long>(*n);
    }
    return {};
}

// The last byte is in: the file goes the way of a form upload, and the partial files go.
Status finish(App& app, const Request& r, ResponseWriter& w, const User& user,
              const std::string& id, const TusInfo& info) {
    FormFile file;
    file.tempPath = dataPath(id);
    file.size = info.length;
    auto reader = file.open();
    if (!reader) {
        return fail(ErrorCode::Unavailable, "Could not store the file");
    }
    std::string filename;
    // "filename" comes first; "name" is used only when that is missing or empty.
    for (const char* key : {"filename", "name"}) {
        if (auto it = info.values.find(key); it != info.values.end() && filename.empty()) {
            filename = it->second;
        }
    }
    // These are set before the call because saveArrivedUpload may send the response itself: when
    // it returns no target, nothing more is written here.
    w.header().set("Tus-Resumable", kVersion);
    w.header().set("Upload-Offset", std::to_string(info.length));
    auto to = saveArrivedUpload(app, r, w, user, {info.values, filename, **reader});
    // The partial files go whether or not the save succeeded, so from here on the upload can no
    // longer be resumed.
    removeUpload(id);
    if (to) {
        w.header().set("Upload-Result", *to);
        answer(w, 204);
    }
    return {};
}

Status patch(App& app, const Request& r, ResponseWriter& w, const User& user, const std::string& id,
             const TusInfo& info) {
    if (r.headers.get("Content-Type") != "application/offset+octet-stream") {
        return fail(ErrorCode::UnsupportedType,
                    "Content-Type must be application/offset+octet-stream");
    }
    auto offset = parseCount(r.headers.get("Upload-Offset"));
    if (!offset) {
        return fail(ErrorCode::Invalid, "Upload-Offset is required");
    }
    // Taken before the offset is compared, so the file cannot grow between the check and the
    // append. It is held until the return and so covers finish as well.
    BusyMark mark(id);
    if (!mark.held()) {
        return fail(ErrorCode::Busy, "This upload is being written by another request");
    }
    if (*offset != offsetOf(id)) {
        return fail(ErrorCode::Conflict, "Upload-Offset is not where this upload stands");
    }
    if (auto appended = append(r, id, info, *offset); !appended) {
        return appended;
    }
    // Measured again from the file, because append also succeeds when the connection was cut
    // early.
    const long long now = offsetOf(id);
    if (now == info.length) {
        return finish(app, r, w, user, id, info);
    }
    w.header().set("Upload-Offset", std::to_string(now));
    answer(w, 204);
    return {};
}

Status handleOne(App& app, const Request& r, ResponseWriter& w, const User& user,
                 const std::string& id) {
    // validID runs first, so loadInfo never builds a path from unchecked text.
    std::optional<TusInfo> info = validID(id) ? loadInfo(id) : std::nullopt;
    // Another member's upload is answered as if it did not exist.
    if (!info || info->owner != user.Username || offsetOf(id) < 0) {
        return fail(ErrorCode::NotFound, "404 page not found");
    }
    if (r.method == "HEAD") {
        w.header().set("Upload-Offset", std::to_string(offsetOf(id)));
        w.header().set("Upload-Length", std::to_string(info->length));
        answer(w, 200);
    } else if (r.method == "PATCH") {
        return patch(app, r, w, user, id, *info);
    } else if (r.method == "DELETE") {
        // Without the mark, the files could be removed while a PATCH is still writing them.
        BusyMark mark(id);
        if (!mark.held()) {
            return fail(ErrorCode::Busy, "This upload is being written by another request");
        }
        removeUpload(id);
        answer(w, 204);
    } else {
        w.header().set("Allow", "HEAD, PATCH, DELETE, OPTIONS");
        return fail(ErrorCode::MethodNotAllowed, "405 method not allowed");
    }
    return {};
}

Status answerTus(App& app, const Request& r, ResponseWriter& w) {
    // Answered before the version and session checks, so a client can ask what the server supports
    // first.
    if (r.method == "OPTIONS") {
        options(*app.settings(), w);
        return {};
    }
    if (r.headers.get("Tus-Resumable") != kVersion) {
        w.header().set("Tus-Version", kVersion);
        return fail(ErrorCode::Precondition, "Tus-Resumable 1.0.0 is required");
    }
    auto user = currentUser(app, r);
    if (!user) {
        return fail(ErrorCode::Forbidden, "Sign in to upload");
    }
    if (r.path == "/upload") {
        if (r.method != "POST") {
            w.header().set("Allow", "POST, OPTIONS");
            return fail(ErrorCode::MethodNotAllowed, "405 method not allowed");
        }
        return create(app, r, w, *user);
    }
    // substr throws when the path is shorter than "/upload/", so only /upload and paths below it
    // may be routed here.
    return handleOne(app, r, w, *user, r.path.substr(std::strlen("/upload/")));
}

}  // namespace

// An OPTIONS request counts even without the header, which the protocol does not ask for there. An
// ordinary form POST has no such header and is not taken for one of these.
bool isTusRequest(const Request& r) {
    return r.method == "OPTIONS" || r.headers.has("Tus-Resumable");
}

Status handleTus(App& app, const Request& r, ResponseWriter& w) {
    Status st = answerTus(app, r, w);
    if (!st) {
        // Every answer of the protocol names its version, refusals too.
        w.header().set("Tus-Resumable", kVersion);
        w.header().set("Cache-Control", "no-store");
    }
    return st;
}
