#include "http/fileserver.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>

#include "common/file_cache.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "http/http_date.h"
#include "http/ranges.h"
#include "http/sniff.h"
#include "http/untrusted_content.h"

namespace {

// Types players insist on, decided by the path's ending before anything else.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypeByEnding = {{
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".m3u8", "application/vnd.apple.mpegurl"},
    {".ts", "video/mp2t"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".vtt", "text/vtt; charset=utf-8"},  // subtitles, written as UTF-8 by the converter
}};

// Whose files a handler serves.
enum class Source { Site, Members };

// Where the bytes of a served file come from: the open file, or its copy kept in memory.
struct FileBytes {
    int fd = -1;
    std::shared_ptr<const std::string> kept;

    // Up to n bytes from the start (to sniff the type); -1 with errno on failure.
    ssize_t head(char* buf, size_t n) const {
        if (kept) {
            n = std::min(n, kept->size());
            std::memcpy(buf, kept->data(), n);
            return static_cast<ssize_t>(n);
        }
        return ::pread(fd, buf, n, 0);
    }
    bool send(ResponseWriter& w, int64_t start, size_t len) const {
        if (kept) {
            return w.write(std::string_view(*kept).substr(static_cast<size_t>(start), len));
        }
        return w.sendFile(fd, start, len);
    }
};

// The site's small files (stylesheets, scripts, icons) kept in memory and checked against the
// disk at most once a second, so that a page's assets cost no open, stat or read each.
class KeptFiles {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr off_t kMaxFile = 64 << 10;
    static constexpr size_t kMaxTotal = 32u << 20;  // files beyond this are read each time
    static constexpr auto kCheckEvery = std::chrono::seconds(1);

    struct File {
        std::shared_ptr<const std::string> bytes;
        struct stat st {};
    };

    // The file as kept, when it was checked within the last second.
    std::optional<File> fresh(const std::string& rel, Clock::time_point now) {
        std::scoped_lock lock(mu_);
        auto it = entries_.find(rel);
        if (it == entries_.end() || now - it->second.checked >= kCheckEvery) {
            return std::nullopt;
        }
        return it->second.file;
    }
    // The kept copy of the file open as fd (stat st), checked now: the one kept when the file
    // is unchanged, else read afresh and kept when it is small; null when it is not kept.
    std::shared_ptr<const std::string> check(const std::string& rel, int fd, const struct stat& st,
                                             Clock::time_point now) {
        {
            std::scoped_lock lock(mu_);
            if (auto it = entries_.find(rel); it != entries_.end()) {
                if (fileVersionOf(it->second.file.st) == fileVersionOf(st)) {
                    it->second.checked = now;
                    return it->second.file.bytes;
                }
                total_ -= it->second.file.bytes->size();
                entries_.erase(it);
            }
            if (!S_ISREG(st.st_mode) || st.st_size > kMaxFile ||
                total_ + static_cast<size_t>(st.st_size) > kMaxTotal) {
                return nullptr;
            }
        }
        auto bytes = std::make_shared<std::string>(static_cast<size_t>(st.st_size), '\0');
        if (::pread(fd, bytes->data(), bytes->size(), 0) != st.st_size) {
            return nullptr;  // changed while read: served from the file this time
        }
        std::scoped_lock lock(mu_);
        if (!entries_.contains(rel) && total_ + bytes->size() <= kMaxTotal) {
            total_ += bytes->size();
            entries_.emplace(rel, Entry{File{bytes, st}, now});
        }
        return bytes;
    }
    void forget(const std::string& rel) {
        std::scoped_lock lock(mu_);
        if (auto it = entries_.find(rel); it != entries_.end()) {
            total_ -= it->second.file.bytes->size();
            entries_.erase(it);
        }
    }

private:
    struct Entry {
        File file;
        Clock::time_point checked;
    };
    std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
    size_t total_ = 0;                                // bytes kept, guarded by mu_
};

void mkdirAll(const std::string& dir) {
    // Starts at 1 so that a leading "/" is not taken for a directory of its own: "/srv/media"
    // makes "/srv" at i = 4 and "/srv/media" at i = 10. Results are ignored because existing
    // parents fail with EEXIST; a real failure shows up when the directory is opened.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            ::mkdir(dir.substr(0, i).c_str(), 0755);
        }
    }
}

// "/" + p with "." and ".." resolved lexically; ".." never climbs above "/".
std::string cleanAbsolute(std::string_view p) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    // The bound is inclusive so that the last segment, which no slash follows, goes through the
    // same steps; i then becomes size + 1 and ends the loop. "a//b/../c/" yields the parts a and
    // c, hence "/a/c": empty segments vanish, and with them a trailing slash, which callers must
    // check on the uncleaned path.
    while (i <= p.size()) {
        size_t slash = p.find('/', i);
        if (slash == std::string_view::npos) {
            slash = p.size();
        }
        std::string_view seg = p.substr(i, slash - i);
        if (seg == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = slash + 1;
    }
    std::string out;
    for (std::string_view seg : parts) {
        out += '/';
        out += seg;
    }
    return out.empty() ? "/" : out;
}

// Opens `rel` beneath the directory `rootFd`, refusing any resolution (through
// "..", an absolute or a relative symbolic link) that would leave it. Returns
// the descriptor or an errno value.
int openBeneath(int rootFd, const std::string& root, const std::string& rel, UniqueFd& out) {
    // Zero-initialised because openat2 rejects a call whose unused fields, such as mode without
    // O_CREAT, are not zero.
    open_how how{};
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; serveFile turns such
    // files away afterwards by their type.
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) {
        out.reset(static_cast<int>(fd));
        return 0;
    }
    // ENOSYS and EPERM lead to the fallback below. EXDEV is how openat2 reports a path leaving the
    // root, and it becomes ENOENT so that the client sees an ordinary 404.
    if (errno != ENOSYS && errno != EPERM) {
        return errno == EXDEV ? ENOENT : errno;
    }
    // Kernels without openat2 (or a filter refusing it): open, then check where
    // the descriptor really points.
    int plain = ::openat(rootFd, rel.c_str(), static_cast<int>(how.flags));
    if (plain < 0) {
        return errno;
    }
    // Takes ownership at once, so the descriptor is closed on the early returns below; `out`
    // receives it only after the check has passed.
    UniqueFd opened(plain);
    char resolvedRoot[PATH_MAX];
    // The link under /proc names the resolved path, so the root needs its own symbolic links
    // resolved before the two can be compared.
    if (::realpath(root.c_str(), resolvedRoot) == nullptr) {
        return errno;
    }
    std::string link = "/proc/self/fd/" + std::to_string(plain);
    char target[PATH_MAX];
    // readlink adds no terminating NUL; the view below is built from the returned length instead.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) {
        return errno;
    }
    std::string_view where(target, static_cast<size_t>(n));
    std::string_view base(resolvedRoot);
    // A bare prefix is not enough: with base "/srv/media", the path "/srv/media2/a" also starts
    // with it, but the character at index 10 is "2", not "/". Equality is tested first, so
    // where[base.size()] is in bounds when it is read. The base "/" already ends in the separator
    // and needs no further one.
    bool inside =
        where == base || (startsWith(where, base) && (base == "/" || where[base.size()] == '/'));
    if (!inside) {
        return ENOENT;
    }
    out = std::move(opened);
    return 0;
}

// Maps errno values to an answer: path problems become 404, refused permissions 403, anything else
// 500. Last-Modified and Content-Range go first because they would describe the file, not the
// error text.
void serveError(ResponseWriter& w, int err) {
    Headers& h = w.header();
    h.del("Last-Modified");
    h.del("Content-Range");
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
            notFound(w);
            return;
        case EACCES:
        case EPERM:
            writeText(w, 403, "403 Forbidden");
            return;
        default:
            writeText(w, 500, "500 Internal Server Error");
    }
}

// A redirect that stays relative to wherever the handler is mounted: the new
// path is built from the request target as the client sent it.
void localRedirect(ResponseWriter& w, const Request& r, std::string_view relative,
                   std::string (*absolute)(std::string_view)) {
    std::string_view target = r.target;
    target = target.substr(0, target.find('?'));
    std::string location = startsWith(target, "/") ? absolute(target) : std::string(relative);
    // The target was cut at "?", so the query has to be put back or the redirect would lose it.
    if (!r.rawQuery.empty()) {
        location += "?" + r.rawQuery;
    }
    Headers& h = w.header();
    h.del("Content-Type");
    h.del("Content-Length");
    h.set("Location", location);
    w.writeHeader(301);
}

// None means that no usable condition was given, which has to stay distinct from one that was
// evaluated and failed.
enum class Cond { None, True, False };

// One entity tag from the front of `s` ("abc" or W/"abc"); "" when malformed.
std::string_view scanETag(std::string_view s, std::string_view& rest) {
    s = trimSpace(s);
    // The opening quote sits at index 2 after a W/ prefix, otherwise at 0, and at least two
    // characters must remain for the pair of quotes. From `W/"ab", "c"` the result is `W/"ab"` and
    // `rest` becomes `, "c"`. `rest` is written only on success.
    size_t start = startsWith(s, "W/") ? 2 : 0;
    if (s.size() < start + 2 || s[start] != '"') {
        return {};
    }
    for (size_t i = start + 1; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            rest = s.substr(i + 1);
            return s.substr(0, i + 1);
        }
        // Allows the tag characters "!", 0x23 to 0x7E and bytes from 0x80 up; spaces, control
        // characters and DEL make the tag malformed.
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) {
            return {};
        }
    }
    return {};
}

// Weak tags start with W, so requiring a leading quote excludes them even when both sides are
// identical. As a equals b, looking at one is enough.
bool etagStrongMatch(std::string_view a, std::string_view b) {
    return a == b && !a.empty() && a.front() == '"';
}

// Ignores the W/ prefix on either side, so `W/"a"` matches `"a"`.
bool etagWeakMatch(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) { return startsWith(s, "W/") ? s.substr(2) : s; };
    return strip(a) == strip(b);
}

// Evaluates a list of entity tags; `onStar` for "*", else whether any matches.
Cond checkETagList(std::string_view list, std::string_view current, bool weak, Cond onMatch) {
    // The caller picks the polarity: If-Match passes True for a match, If-None-Match passes False,
    // and the opposite value is returned when the list runs out.
    Cond noMatch = onMatch == Cond::True ? Cond::False : Cond::True;
    while (true) {
        list = trimSpace(list);
        if (list.empty()) {
            break;
        }
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        // A star counts as a match even when the response carries no ETag.
        if (list.front() == '*') {
            return onMatch;
        }
        std::string_view rest;
        std::string_view etag = scanETag(list, rest);
        // A malformed tag ends the scan. Tags before it have already been compared, and those
        // after it are ignored.
        if (etag.empty()) {
            break;
        }
        if (weak ? etagWeakMatch(etag, current) : etagStrongMatch(etag, current)) {
            return onMatch;
        }
        list = rest;
    }
    return noMatch;
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Applies the preconditions in the order HTTP/1.1 evaluates them. Returns true
// when it has answered (304 or 412); otherwise `rangeHeader` is the Range
// header still to honour ("" when If-Range ruled it out).
bool checkPreconditions(const Request& r, ResponseWriter& w, int64_t modtime,
                        std::string& rangeHeader) {
    Headers& h = w.header();
    // The tag is whatever the response headers already hold; serveFile sets none itself. With an
    // empty one, no listed tag can match in If-Match, which then fails with 412 unless it is a
    // star.
    std::string etag = h.get("ETag");
    Cond ch = Cond::None;
    // If-Match takes precedence: when it is present, If-Unmodified-Since is not looked at. A date
    // that does not parse leaves `ch` at None, as if the header were absent.
    if (std::string im = r.headers.get("If-Match"); !im.empty()) {
        ch = checkETagList(im, etag, false, Cond::True);
    } else if (std::string ius = r.headers.get("If-Unmodified-Since");
               !ius.empty() && modtime != 0) {
        if (auto t = parseHTTPDate(ius)) {
            ch = modtime <= *t ? Cond::True : Cond::False;
        }
    }
    if (ch == Cond::False) {
        h.del("Content-Type");
        h.del("Content-Length");
        w.writeHeader(412);
        return true;
    }

    auto notModified = [&] {
        h.del("Content-Type");
        h.del("Content-Length");
        h.del("Content-Encoding");
        // With an ETag present the client can already identify its copy, so the date is dropped
        // from the 304.
        if (h.has("ETag")) {
            h.del("Last-Modified");
        }
        w.writeHeader(304);
        return true;
    };
    // The else branch hangs on the header's presence, not its outcome: an If-None-Match that fails
    // to match still keeps If-Modified-Since from producing a 304.
    if (std::string inm = r.headers.get("If-None-Match"); !inm.empty()) {
        if (checkETagList(inm, etag, true, Cond::False) == Cond::False) {
            if (isGetOrHead(r)) {
                return notModified();
            }
            h.del("Content-Type");
            w.writeHeader(412);
            return true;
        }
    } else if (std::string ims = r.headers.get("If-Modified-Since");
               !ims.empty() && modtime != 0 && isGetOrHead(r)) {
        // Both sides are whole seconds, since serveContent passes tv_sec and HTTP dates carry no
        // fractions; an equal time therefore counts as unmodified.
        if (auto t = parseHTTPDate(ims); t && modtime <= *t) {
            return notModified();
        }
    }

    rangeHeader = r.headers.get("Range");
    std::string ir = r.headers.get("If-Range");
    if (!rangeHeader.empty() && !ir.empty() && isGetOrHead(r)) {
        std::string_view rest;
        std::string_view tag = scanETag(ir, rest);
        bool current = false;
        // If-Range holds either a tag or a date. The tag must match strongly and the date exactly,
        // because joining a new part to an older copy would corrupt the client's file. On any
        // mismatch the range is cleared and the whole file is sent.
        if (!tag.empty()) {
            current = etagStrongMatch(tag, etag);
        } else if (modtime != 0) {
            auto t = parseHTTPDate(ir);
            current = t && *t == modtime;
        }
        if (!current) {
            rangeHeader.clear();
        }
    }
    return false;
}

std::string randomBoundary() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device rd;
    std::string out;
    // Takes 30 random bytes and writes two hex digits for each, giving a boundary of 60
    // characters.
    for (int i = 0; i < 30; ++i) {
        auto b = static_cast<unsigned>(rd()) & 0xff;
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

void serveContent(const Request& r, ResponseWriter& w, const FileBytes& file, const struct stat& st,
                  std::string_view name, Source source) {
    Headers& h = w.header();
    int64_t modtime = st.st_mtim.tv_sec;
    if (modtime != 0) {
        h.set("Last-Modified", formatHTTPDate(modtime));
    }
    std::string rangeHeader;
    if (checkPreconditions(r, w, modtime, rangeHeader)) {
        return;
    }

    std::string ctype = h.get("Content-Type");
    if (ctype.empty()) {
        size_t dot = name.rfind('.');
        if (dot != std::string_view::npos) {
            ctype = mimeTypeByExtension(name.substr(dot));
        }
        if (ctype.empty()) {
            char buf[kSniffLen];
            ssize_t n = file.head(buf, sizeof buf);
            if (n < 0) {
                serveError(w, errno);
                return;
            }
            ctype = sniffContentType(std::string_view(buf, static_cast<size_t>(n)));
        }
    }
    h.set("Content-Type", ctype);
    if (source == Source::Members) {
        markUntrustedContent(h);
        ctype = h.get("Content-Type");
    }

    const int64_t size = st.st_size;
    RangePlan plan;
    if (!rangeHeader.empty()) {
        plan = planRanges(rangeHeader, size);
    }
    if (plan.kind == RangePlan::Kind::Unsatisfiable) {
        h.set("Content-Range", "bytes */" + std::to_string(size));
        h.del("Last-Modified");
        writeText(w, 416, "invalid range: failed to overlap");
        return;
    }

    bool withBody = r.method != "HEAD";
    if (plan.kind == RangePlan::Kind::Whole || plan.ranges.size() == 1) {
        ByteRange whole{0, size};
        const ByteRange& part = plan.kind == RangePlan::Kind::Whole ? whole : plan.ranges[0];
        int status = 200;
        if (plan.kind == RangePlan::Kind::Partial) {
            status = 206;
            h.set("Content-Range", part.contentRange(size));
        }
        h.set("Content-Length", std::to_string(part.length));
        w.writeHeader(status);
        if (withBody && part.length > 0) {
            file.send(w, part.start, static_cast<size_t>(part.length));
        }
        return;
    }

    // Several ranges: one multipart/byteranges body whose exact length is known up front.
    std::string boundary = randomBoundary();
    std::vector<std::string> heads;
    int64_t total = 0;
    for (size_t i = 0; i < plan.ranges.size(); ++i) {
        const ByteRange& part = plan.ranges[i];
        std::string head = (i == 0 ? "--" : "\r\n--") + boundary +
                           "\r\nContent-Range: " + part.contentRange(size) +
                           "\r\nContent-Type: " + ctype + "\r\n\r\n";
        total += static_cast<int64_t>(head.size()) + part.length;
        heads.push_back(std::move(head));
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    total += static_cast<int64_t>(tail.size());
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.set("Content-Length", std::to_string(total));
    w.writeHeader(206);
    if (!withBody) {
        return;
    }
    for (size_t i = 0; i < plan.ranges.size(); ++i) {
        const ByteRange& part = plan.ranges[i];
        if (!w.write(heads[i]) || !file.send(w, part.start, static_cast<size_t>(part.length))) {
            return;
        }
    }
    w.write(tail);
}

void serveFile(const std::string& root, int heldRoot, Source source, KeptFiles* kept,
               const Request& r, ResponseWriter& w) {
    Headers& h = w.header();
    h.set("X-Content-Type-Options", "nosniff");
    std::string lower = toLower(r.path);
    for (const auto& [ending, type] : kTypeByEnding) {
        if (endsWith(lower, ending)) {
            h.set("Content-Type", type);
            break;
        }
    }
    h.set("Accept-Ranges", "bytes");

    std::string urlPath = startsWith(r.path, "/") ? r.path : "/" + r.path;
    // No file name holds a NUL, and a backslash is refused so that no client can
    // hope for it to act as a separator.
    if (urlPath.find('\0') != std::string::npos || urlPath.find('\\') != std::string::npos) {
        serveError(w, ENOENT);
        return;
    }
    if (endsWith(urlPath, "/index.html")) {
        localRedirect(w, r, "./", [](std::string_view p) {
            return std::string(p.substr(0, p.size() - std::string_view("index.html").size()));
        });
        return;
    }
    std::string name = cleanAbsolute(urlPath);
    std::string rel = name == "/" ? "." : name.substr(1);
    const auto now = KeptFiles::Clock::now();
    if (kept != nullptr && urlPath.back() != '/') {
        if (auto file = kept->fresh(rel, now)) {
            serveContent(r, w, FileBytes{-1, file->bytes}, file->st,
                         name.substr(name.rfind('/') + 1), source);
            return;
        }
    }

    // The directory is held open for the life of the server; it is opened per
    // request only when it could not be opened at start.
    UniqueFd rootGuard;
    int rootFd = heldRoot;
    if (rootFd < 0) {
        rootGuard.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        rootFd = rootGuard.get();
    }
    if (rootFd < 0) {
        serveError(w, errno);
        return;
    }
    UniqueFd file;
    if (int err = openBeneath(rootFd, root, rel, file); err != 0) {
        if (kept != nullptr) {
            kept->forget(rel);
        }
        serveError(w, err);
        return;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        serveError(w, errno);
        return;
    }
    std::string servedName = name.substr(name.rfind('/') + 1);
    if (S_ISDIR(st.st_mode)) {
        if (urlPath.back() != '/') {
            std::string base = servedName.empty() ? "." : servedName;
            localRedirect(w, r, base + "/",
                          [](std::string_view p) { return std::string(p) + "/"; });
            return;
        }
        // A directory is only ever answered by its index page.
        UniqueFd index;
        std::string indexRel = rel == "." ? "index.html" : rel + "/index.html";
        if (int err = openBeneath(rootFd, root, indexRel, index); err != 0) {
            serveError(w, err == EACCES || err == EPERM ? err : ENOENT);
            return;
        }
        if (::fstat(index.get(), &st) != 0) {
            serveError(w, errno);
            return;
        }
        file = std::move(index);
        servedName = "index.html";
    } else if (urlPath.back() == '/') {
        localRedirect(w, r, "../" + servedName, [](std::string_view p) {
            while (p.size() > 1 && p.back() == '/') {
                p.remove_suffix(1);
            }
            return std::string(p);
        });
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        serveError(w, ENOENT);
        return;
    }
    FileBytes bytes{file.get(), nullptr};
    if (kept != nullptr && servedName != "index.html") {
        bytes.kept = kept->check(rel, file.get(), st, now);
    }
    serveContent(r, w, bytes, st, servedName, source);
}

Handler fileServer(std::string dir, Source source, bool keepSmall) {
    // A missing directory is created so that a fresh install serves (empty)
    // routes; when that fails requests simply get 404.
    mkdirAll(dir);
    auto held = std::make_shared<UniqueFd>(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto kept = keepSmall ? std::make_shared<KeptFiles>() : nullptr;
    return [root = std::move(dir), held, source, kept](const Request& r, ResponseWriter& w) {
        serveFile(root, held->get(), source, kept.get(), r, w);
    };
}

}  // namespace

Handler siteAssetServer(std::string dir) { return fileServer(std::move(dir), Source::Site, true); }

Handler mediaFileServer(std::string dir) { return fileServer(std::move(dir), Source::Site, false); }

Handler memberFileServer(std::string dir) {
    return fileServer(std::move(dir), Source::Members, false);
}
