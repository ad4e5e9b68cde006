// Query strings, cookies and forms of a Request.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/strings.h"
#include "common/unique_fd.h"
#include "http/cookie.h"
#include "http/multipart.h"
#include "http/request.h"

// What one parseForm() call leaves behind. It is held through form_, so later lookups reuse it
// instead of reading the body again.
struct Request::FormState {
    Form form;
    // Storage of spilled uploads: destroyed (and so deleted) with the request.
    std::vector<TempFile> tempFiles;
    Status status;
};

namespace {

// Gives an upload held in memory the same reading interface that FileBody gives a spilled one. It
// owns its bytes, so it can outlive the FormFile it came from.
class MemoryReader : public BodyReader {
public:
    explicit MemoryReader(std::string data) : data_(std::move(data)) {}
    Result<size_t> read(char* buf, size_t n) override {
        size_t k = std::min(n, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    size_t pos_ = 0;
};

// Reads at most `limit` bytes of the body; Invalid when there is more.
Result<std::string> readLimited(BodyReader& body, int64_t limit) {
    std::string out;
    char buf[16 << 10];
    while (true) {
        auto n = body.read(buf, sizeof buf);
        if (!n) {
            return fail(n.error().wrap("reading request body"));
        }
        if (*n == 0) {
            return out;
        }
        // Checked before the append, so out never grows past limit. A body of exactly limit bytes
        // passes.
        if (static_cast<int64_t>(out.size() + *n) > limit) {
            return fail(ErrorCode::Invalid, "request body too large");
        }
        out.append(buf, *n);
    }
}

// Fills form from the body according to its Content-Type. Other methods, other types and bodies
// left for the handler to stream also succeed, with an empty form, so success does not prove that
// a form was sent.
Status parseBody(const Request& r, const FormLimits& limits, Form& form,
                 std::vector<TempFile>& tempFiles) {
    if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") {
        return {};
    }
    // A route that never takes a body leaves it unread.
    if (r.bodyKind == BodyKind::None) {
        return {};
    }
    std::string contentType = r.headers.get("Content-Type");
    auto mt = parseMediaType(contentType);
    if (!mt) {
        // Without a usable type the body is opaque bytes, not a form.
        return contentType.empty() ? Status{} : fail(mt.error().wrap("bad Content-Type"));
    }
    if (r.body == nullptr) {
        return {};
    }
    if (mt->type == "application/x-www-form-urlencoded") {
        // A declared length over the limit is refused before anything is read; readLimited still
        // counts the bytes that really arrive.
        if (r.contentLength > limits.maxUrlEncoded) {
            return fail(ErrorCode::Invalid, "request body too large");
        }
        auto body = readLimited(*r.body, limits.maxUrlEncoded);
        if (!body) {
            return fail(body.error());
        }
        return parseQueryInto(*body, form.postValues);
    }
    if (mt->type == "multipart/form-data") {
        // An upload streams through MultipartStream in its handler; reading it whole here would
        // spill it to disk first.
        if (r.bodyKind == BodyKind::Upload) {
            return {};
        }
        auto boundary = multipartBoundary(contentType);
        if (!boundary) {
            return fail(boundary.error());
        }
        MultipartLimits ml;
        ml.maxFileMemory = limits.maxMemory;
        ml.maxValueBytes = limits.maxFieldBytes;
        auto mp = readMultipartForm(*r.body, *boundary, ml);
        if (!mp) {
            return fail(mp.error());
        }
        form.postValues = std::move(mp->values);
        form.files = std::move(mp->files);
        // form.files may refer to these by path, so they must move along with it; left in mp they
        // would be deleted on return.
        tempFiles = std::move(mp->tempFiles);
    }
    return {};
}

template <class Map>
auto firstOf(const Map& m, std::string_view name) {
    return m.find(std::string(name));
}

}  // namespace

Result<size_t> FileBody::read(char* buf, size_t n) {
    while (true) {
        // A signal can interrupt the read before any byte arrives; that is retried, and other
        // errors are reported. Fewer than n bytes is normal, and 0 means end of file.
        ssize_t got = ::read(fd_.get(), buf, n);
        if (got >= 0) {
            return static_cast<size_t>(got);
        }
        if (errno != EINTR) {
            return fail(ErrorCode::Internal, what_ + ": " + std::strerror(errno));
        }
    }
}

// A positive maxBytes overrides the kind. Otherwise Form gets 10 MiB, Upload 20 GiB, and the rest
// leave the switch for 1 MiB.
int64_t bodyLimitBytes(const BodyLimit& limit) {
    if (limit.maxBytes > 0) {
        return limit.maxBytes;
    }
    switch (limit.kind) {
        case BodyKind::Form:
            return int64_t{10} << 20;
        case BodyKind::Upload:
            return uploadLimitBytes(0);
        case BodyKind::Default:
        case BodyKind::None:
        case BodyKind::JSON:
            break;
    }
    return int64_t{1} << 20;
}

int64_t uploadLimitBytes(int64_t configured) {
    return configured > 0 ? configured : int64_t{20} << 30;
}

Error bodyTooLarge(int64_t limit) {
    return Error{ErrorCode::Invalid,
                 "request body too large (limit " + formatByteSize(limit) + ")"};
}

// Recognises the error by its text, so readLimited, parseBody and bodyTooLarge must keep this
// phrase; bodyError relies on it to choose 413 over 400. The search allows text around it, such as
// the limit.
bool isBodyTooLarge(const Error& e) {
    return e.code == ErrorCode::Invalid &&
           e.message.find("request body too large") != std::string::npos;
}

// Uses the largest unit that divides n exactly, so nothing is rounded: 20 << 30 gives "20 GiB",
// 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
std::string formatByteSize(int64_t n) {
    struct Unit {
        int64_t size;
        const char* name;
    };
    for (Unit u : {Unit{int64_t{1} << 30, "GiB"}, Unit{1 << 20, "MiB"}, Unit{1 << 10, "KiB"}}) {
        if (n >= u.size && n % u.size == 0) {
            return std::to_string(n / u.size) + " " + u.name;
        }
    }
    return std::to_string(n) + " bytes";
}

// Adds to out without clearing it. A bad pair is skipped, parsing goes on, and the first error is
// returned at the end: "a=1&b;c=2&d" stores a as "1" and d as "", then reports the semicolon.
Status parseQueryInto(std::string_view query, std::multimap<std::string, std::string>& out) {
    Status result;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        // ";" used to be a separator too; such pairs are ambiguous between
        // parsers and are dropped rather than guessed at.
        if (pair.find(';') != std::string_view::npos) {
            if (result) {
                result = fail(ErrorCode::Invalid, "invalid semicolon separator in query");
            }
            continue;
        }
        std::string_view rawKey = pair;
        std::string_view rawValue;
        // Splits at the first '=' only, so "a=b=c" is a with the value "b=c"; a pair without one
        // has an empty value.
        if (auto eq = pair.find('='); eq != std::string_view::npos) {
            rawKey = pair.substr(0, eq);
            rawValue = pair.substr(eq + 1);
        }
        std::string key;
        std::string value;
        if (!queryUnescape(rawKey, key) || !queryUnescape(rawValue, value)) {
            if (result) {
                result = fail(ErrorCode::Invalid, "invalid escape in query: " + std::string(pair));
            }
            continue;
        }
        out.emplace(std::move(key), std::move(value));
    }
    return result;
}

// Parses rawQuery anew at each call and ignores its errors, so good pairs are found next to bad
// ones. An absent name and an empty value both give ""; hasQuery tells them apart.
std::string Request::query(std::string_view name) const {
    std::multimap<std::string, std::string> q;
    (void)parseQueryInto(rawQuery, q);
    auto it = firstOf(q, name);
    return it == q.end() ? std::string() : it->second;
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
    std::multimap<std::string, std::string> q;
    (void)parseQueryInto(rawQuery, q);
    std::vector<std::string> out;
    auto [lo, hi] = q.equal_range(std::string(name));
    for (auto it = lo; it != hi; ++it) {
        out.push_back(it->second);
    }
    return out;
}

bool Request::hasQuery(std::string_view name) const {
    std::multimap<std::string, std::string> q;
    (void)parseQueryInto(rawQuery, q);
    return q.contains(std::string(name));
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    for (Cookie& c : readCookies(headers)) {
        if (c.name == name) {
            return std::move(c.value);
        }
    }
    return std::nullopt;
}

// The first call does the work and its result is kept, since the body stream is used up by
// reading. Limits passed to a later call therefore have no effect.
Status Request::parseForm(const FormLimits& limits) const {
    if (form_) {
        return form_->status;
    }
    auto state = std::make_shared<FormState>();
    Status bodyStatus = parseBody(*this, limits, state->form, state->tempFiles);
    // Body values come first so that a lookup prefers them over the query.
    state->form.values = state->form.postValues;
    // Runs even after a body failure, so query fields stay available; the body's error is then the
    // one reported.
    Status queryStatus = parseQueryInto(rawQuery, state->form.values);
    state->status = !bodyStatus ? bodyStatus : queryStatus;
    form_ = std::move(state);
    return form_->status;
}

std::string Request::formValue(std::string_view name) const {
    const Form& f = form();
    auto it = firstOf(f.values, name);
    return it == f.values.end() ? std::string() : it->second;
}

std::string Request::postFormValue(std::string_view name) const {
    const Form& f = form();
    auto it = firstOf(f.postValues, name);
    return it == f.postValues.end() ? std::string() : it->second;
}

// Null when there is no such file. A spilled one is deleted with the request's form state, so open
// it before then.
std::shared_ptr<FormFile> Request::formFile(std::string_view name) const {
    const Form& f = form();
    auto it = firstOf(f.files, name);
    return it == f.files.end() ? nullptr : it->second;
}

// Parses with the default limits if nothing has parsed yet; a handler needing others must call
// parseForm(limits) before its first lookup.
const Form& Request::form() const {
    // The error, if any, stays available from parseForm(); lookups see what parsed.
    (void)parseForm();
    return form_->form;
}

// Each call gives an independent reader starting at the first byte, over a copy of data or a new
// descriptor.
Result<std::unique_ptr<BodyReader>> FormFile::open() const {
    if (tempPath.empty()) {
        return std::unique_ptr<BodyReader>(std::make_unique<MemoryReader>(data));
    }
    int fd = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(ErrorCode::Internal,
                    "opening uploaded file " + filename + ": " + std::strerror(errno));
    }
    return std::unique_ptr<BodyReader>(
        std::make_unique<FileBody>(UniqueFd(fd), "reading uploaded file"));
}
