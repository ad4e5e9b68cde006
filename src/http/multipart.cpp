/*
 * Splits a multipart/form-data body into parts in one forward pass, holding a bounded stretch of
 * it at a time. Scanner buffers what BodyReader delivers, and MultipartReader walks that buffer:
 * nextPart() finds the first boundary or drains the current part, then parses the next head, after
 * which readPart() hands out content until classify() confirms a delimiter. Two front ends share
 * this reader: readMultipartForm() collects a whole form and spills large files to TempFile
 * objects, while MultipartStream lets its caller pull parts one by one. Content can be read only
 * after nextPart() has returned a part.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "common/files.h"
#include "common/strings.h"
#include "common/temp_dir.h"

namespace {

Error malformed(std::string_view what) {
    return Error{ErrorCode::Invalid, "malformed multipart body: " + std::string(what)};
}

// Accepts visible ASCII except the listed separators. Callers cast to unsigned char so that bytes
// from 0x80 up fail the range test instead of turning negative. The slash is a separator too,
// which is why parseMediaType admits it separately in the type.
bool isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) {
        return false;
    }
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Decodes an extended parameter value: charset'language'percent-encoded.
bool decodeExtended(std::string_view v, std::string& out) {
    size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) {
        return false;
    }
    size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) {
        return false;
    }
    // The decoded bytes are returned without any conversion, so only charsets that are already
    // valid UTF-8 are accepted. "utf-8''a%20b" has an empty language, which is ignored, and yields
    // "a b".
    std::string charset = toLower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") {
        return false;
    }
    return pathUnescape(v.substr(q2 + 1), out);
}

// One read buffer over the body with a consumed position.
class Scanner {
public:
    explicit Scanner(BodyReader& body) : body_(body) {}

    std::string_view data() const { return std::string_view(buf_).substr(pos_); }
    // n must not exceed data().size(), because data() calls substr(pos_), which throws once pos_
    // is past the end. The bytes stay in place until the next fill(), so views taken before this
    // call can still be read.
    void consume(size_t n) { pos_ += n; }
    bool eof() const { return eof_; }

    // Reads more of the body; false once the body has ended.
    Result<bool> fill() {
        if (eof_) {
            return false;
        }
        // Drop consumed bytes once they are half the buffer, so that the copying
        // stays linear however small the reads are.
        if (pos_ > 0 && pos_ >= buf_.size() / 2) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        auto n = body_.read(chunk_.get(), kChunk);
        if (!n) {
            return fail(n.error().wrap("reading multipart body"));
        }
        if (*n == 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk_.get(), *n);
        return true;
    }

private:
    static constexpr size_t kChunk = 64 << 10;
    BodyReader& body_;
    std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
};

class MultipartReader {
public:
    MultipartReader(BodyReader& body, std::string_view boundary, const MultipartLimits& limits)
        : in_(body), dashBoundary_("--" + std::string(boundary)), limits_(limits) {}

    // The next part's head, skipping what is left of the current part; nothing after the
    // closing boundary.
    Result<std::optional<MultipartPart>> nextPart() {
        // The first boundary has no part before it to drain, so it is searched for separately.
        // This also sets delimiter_, which readPart() needs.
        if (!started_) {
            started_ = true;
            auto first = skipPreamble();
            if (!first) {
                return fail(first.error());
            }
            finished_ = !*first;
            partDone_ = true;
        } else if (!partDone_) {
            // Unread content has to be drained so that the buffer stands at the next part's head.
            // The drain goes through readPart(), which is also what detects the closing boundary,
            // so finished_ can be tested only afterwards.
            char sink[16 << 10];
            while (true) {
                auto n = readPart(sink, sizeof sink);
                if (!n) {
                    return fail(n.error());
                }
                if (*n == 0) {
                    break;
                }
            }
        }
        if (finished_) {
            return std::optional<MultipartPart>();
        }
        // The limit is tested before the head is read: with maxParts at 1000, the 1001st part
        // fails without its headers being parsed.
        if (parts_ >= limits_.maxParts) {
            return fail(ErrorCode::Invalid, "multipart form has too many parts");
        }
        ++parts_;
        auto headers = readPartHeaders();
        if (!headers) {
            return fail(headers.error());
        }
        // A missing Content-Disposition reads as "", which parseMediaType rejects. The name then
        // stays empty, and the check below reports it together with a wrong type or an absent name
        // parameter.
        auto disposition = parseMediaType(headers->get("Content-Disposition"));
        MultipartPart part;
        if (disposition && disposition->type == "form-data") {
            part.name = disposition->params["name"];
        }
        if (part.name.empty()) {
            return fail(malformed("part without a form field name"));
        }
        // Dereferencing is valid here because a non-empty name can only have come from a
        // successfully parsed disposition.
        part.filename = disposition->params["filename"];
        if (auto slash = part.filename.rfind('/'); slash != std::string::npos) {
            part.filename.erase(0, slash + 1);  // a client path is not ours to keep
        }
        part.headers = std::move(*headers);
        partDone_ = false;
        searchFrom_ = 0;
        return std::optional<MultipartPart>(std::move(part));
    }

    // Reads the current part's content: bytes copied, 0 at its end.
    Result<size_t> readPart(char* out, size_t n) {
        // partDone_ starts out true, so a read before the first nextPart() reports the end of
        // content instead of searching with an empty delimiter_.
        if (partDone_ || n == 0) {
            return size_t{0};
        }
        while (true) {
            std::string_view d = in_.data();
            // The delimiter includes the line break before the dashes, so that line break belongs
            // to the boundary and is not returned as content.
            size_t at = d.find(delimiter_, searchFrom_);
            size_t give = 0;
            if (at != std::string_view::npos) {
                size_t after = 0;
                bool final = false;
                Match m = classify(d, at, after, final);
                if (m == Match::No) {
                    // The rejected candidate is ordinary content. The search resumes one byte
                    // later in the same data, since a real delimiter may follow.
                    searchFrom_ = at + 1;
                    continue;
                }
                // The delimiter is consumed only when no content is left before it. Otherwise the
                // content goes out first, and a later call finds the same delimiter at position 0.
                if (m == Match::Yes && at == 0) {
                    in_.consume(after);
                    partDone_ = true;
                    finished_ = final;
                    return size_t{0};
                }
                // What precedes the delimiter (or a candidate that needs more bytes) is content.
                give = at;
            } else {
                // Keep a tail that may be the start of a delimiter split across reads.
                size_t keep = std::min(d.size(), delimiter_.size() - 1);
                // With the delimiter "\r\n--x" (5 bytes) and the data "abc\r\n-", 4 bytes are kept
                // and "ab" is given out. The next call has just "c\r\n-", gives nothing and reads
                // more, which shows whether the tail was a delimiter.
                give = d.size() - keep;
            }
            if (give > 0) {
                size_t k = std::min(n, give);
                std::memcpy(out, d.data(), k);
                in_.consume(k);
                // searchFrom_ is relative to the unread data, which has just moved forward, so the
                // old offset no longer applies.
                searchFrom_ = 0;
                return k;
            }
            auto more = in_.fill();
            if (!more) {
                return fail(more.error());
            }
            // Content counts as complete only once its delimiter has been seen, so a body cut off
            // in the middle of a part is an error and not a shorter value or file.
            if (!*more) {
                return fail(malformed("unexpected end of body"));
            }
            searchFrom_ = 0;
        }
    }

    Result<MultipartForm> run() {
        MultipartForm form;
        // Both budgets cover the whole form, not a single part. Names of ordinary fields are
        // charged along with their values, so many empty fields still use up the allowance.
        int64_t valueBudget = limits_.maxValueBytes;
        int64_t fileBudget = limits_.maxFileMemory;
        while (true) {
            auto next = nextPart();
            if (!next) {
                return fail(next.error());
            }
            if (!*next) {
                return form;
            }
            MultipartPart& part = **next;
            Status last;
            if (part.filename.empty()) {
                valueBudget -= static_cast<int64_t>(part.name.size());
                std::string value;
                last = readPartBody([&](std::string_view chunk) -> Status {
                    valueBudget -= static_cast<int64_t>(chunk.size());
                    if (valueBudget < 0) {
                        return fail(ErrorCode::Invalid, "multipart form fields too large");
                    }
                    value.append(chunk);
                    return {};
                });
                // An empty value never reaches the callback, so the charge for its name is checked
                // here.
                if (valueBudget < 0) {
                    return fail(ErrorCode::Invalid, "multipart form fields too large");
                }
                if (last) {
                    form.values.emplace(std::move(part.name), std::move(value));
                }
            } else {
                auto file = std::make_shared<FormFile>();
                file->fieldName = part.name;
                file->filename = part.filename;
                file->headers = std::move(part.headers);
                TempFile spill;
                last = readPartBody([&](std::string_view chunk) -> Status {
                    file->size += static_cast<int64_t>(chunk.size());
                    if (spill.path().empty()) {
                        // The size already includes this chunk, so a file spills before memory
                        // would pass the budget. Only files that stay in memory reduce it: with 32
                        // MiB, a 20 MiB file leaves 12 MiB, a 15 MiB file then goes to disk, and a
                        // later 5 MiB file still fits.
                        if (file->size <= fileBudget) {
                            file->data.append(chunk);
                            return {};
                        }
                        auto created = TempFile::create("tarvix-upload-");
                        if (!created) {
                            return fail(created.error());
                        }
                        spill = std::move(*created);
                        // What was held in memory goes to the file first, and the current chunk
                        // follows below, which keeps the bytes in order. From then on spill has a
                        // path and later chunks skip this block.
                        if (auto st = spill.write(file->data); !st) {
                            return st;
                        }
                        file->data.clear();
                        file->data.shrink_to_fit();
                    }
                    return spill.write(chunk);
                });
                if (last) {
                    if (spill.path().empty()) {
                        fileBudget -= file->size;
                    } else {
                        // Closing now keeps a form with many large files from holding a descriptor
                        // for each. The path must be copied before the move, which empties it in
                        // spill. The form then owns the file on disk, so tempPath is usable only
                        // while that TempFile lives.
                        spill.close();
                        file->tempPath = spill.path();
                        form.tempFiles.push_back(std::move(spill));
                    }
                    form.files.emplace(std::move(part.name), std::move(file));
                }
            }
            if (!last) {
                // Returning destroys the form and its TempFile objects, which unlinks whatever was
                // spilled so far.
                return fail(last.error());
            }
        }
    }

private:
    // Finds the first boundary line. Returns false when the body holds only the
    // closing boundary (an empty form).
    Result<bool> skipPreamble() {
        bool inLongLine = false;
        size_t scanned = 0;
        while (true) {
            std::string_view d = in_.data();
            size_t nl = d.find('\n', scanned);
            if (nl == std::string_view::npos) {
                // These bytes hold no line end, so the next search starts after them instead of
                // scanning the same line again on each read.
                scanned = d.size();
                // A line this long cannot be a boundary line; drop it as it streams by.
                if (d.size() > dashBoundary_.size() + 1024) {
                    inLongLine = true;
                    in_.consume(d.size());
                    scanned = 0;
                }
                auto more = in_.fill();
                if (!more) {
                    return fail(more.error());
                }
                if (!*more) {
                    return fail(malformed("no boundary found"));
                }
                continue;
            }
            std::string_view line = d.substr(0, nl);
            in_.consume(nl + 1);
            scanned = 0;
            // This is the tail of a line whose beginning was dropped. It must not be compared, or
            // a long line that happens to end in the boundary text would pass for a boundary line.
            if (inLongLine) {
                inLongLine = false;
                continue;
            }
            bool crlf = !line.empty() && line.back() == '\r';
            if (crlf) {
                line.remove_suffix(1);
            }
            line = trimBlanks(line);
            if (line == dashBoundary_) {
                // The line ending of the first boundary line decides what precedes the later ones:
                // for boundary "x" the delimiter is "\r\n--x" or "\n--x", and the rest of the body
                // must keep to it.
                delimiter_ = (crlf ? "\r\n" : "\n") + dashBoundary_;
                return true;
            }
            if (line.size() == dashBoundary_.size() + 2 && startsWith(line, dashBoundary_) &&
                endsWith(line, "--")) {
                return false;
            }
        }
    }

    Result<Headers> readPartHeaders() {
        std::vector<Headers::Entry> entries;
        size_t used = 0;
        size_t scanned = 0;  // bytes of the pending line already searched for its end
        while (true) {
            std::string_view d = in_.data();
            size_t nl = d.find('\n', scanned);
            if (nl == std::string_view::npos) {
                scanned = d.size();
                // used covers the finished lines and d.size() the pending one. Testing their sum
                // before reading more stops a line without an end from growing the buffer past the
                // limit.
                if (used + d.size() > limits_.maxPartHeaderBytes) {
                    return fail(ErrorCode::Invalid, "multipart part header too large");
                }
                auto more = in_.fill();
                if (!more) {
                    return fail(more.error());
                }
                if (!*more) {
                    return fail(malformed("unexpected end of body in part header"));
                }
                continue;
            }
            used += nl + 1;
            if (used > limits_.maxPartHeaderBytes) {
                return fail(ErrorCode::Invalid, "multipart part header too large");
            }
            std::string_view line = d.substr(0, nl);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (line.empty()) {
                in_.consume(nl + 1);
                Headers headers;
                // Entries are gathered in a vector first because a folded line extends the
                // previous value, which Headers offers no way to do.
                for (const auto& [k, v] : entries) {
                    headers.add(k, v);
                }
                return headers;
            }
            scanned = 0;
            if (isBlank(line.front())) {
                // A folded continuation of the previous header line.
                if (entries.empty()) {
                    return fail(malformed("bad part header"));
                }
                // The fold and its leading blanks become one space: "a: b" followed by "   c"
                // gives the value "b c".
                entries.back().second += " ";
                entries.back().second += trimBlanks(line);
            } else {
                size_t colon = line.find(':');
                if (colon == std::string_view::npos || colon == 0) {
                    return fail(malformed("bad part header"));
                }
                entries.emplace_back(trimBlanks(line.substr(0, colon)),
                                     trimBlanks(line.substr(colon + 1)));
            }
            in_.consume(nl + 1);
        }
    }

    // NeedMore means that the buffered bytes fit a delimiter but end too early to decide.
    // readPart() then gives out what precedes the candidate, or reads on if nothing does.
    enum class Match { Yes, No, NeedMore };

    // Whether the delimiter found at `at` really ends the part: it must be
    // followed by "--" or by optional blanks and a line end. `after` receives
    // the position past it and `final` whether it was the closing one.
    Match classify(std::string_view d, size_t at, size_t& after, bool& final) const {
        size_t j = at + delimiter_.size();
        if (j + 2 > d.size()) {
            // A single byte is enough to reject when it cannot start any valid ending. A lone "-"
            // must wait, as the closing form needs two.
            if (j < d.size() && d[j] != '-' && !isBlank(d[j]) && d[j] != '\r' && d[j] != '\n') {
                return Match::No;
            }
            return Match::NeedMore;
        }
        if (d[j] == '-' && d[j + 1] == '-') {
            // Nothing after the closing dashes is examined, so any text that follows the form
            // stays unread.
            after = j + 2;
            final = true;
            return Match::Yes;
        }
        size_t k = j;
        while (k < d.size() && isBlank(d[k])) {
            // The cap bounds the wait: without it an endless run of blanks would keep answering
            // NeedMore while the buffer grew.
            if (k - j > 1024) {
                return Match::No;
            }
            ++k;
        }
        if (k == d.size()) {
            return Match::NeedMore;
        }
        if (d[k] == '\n') {
            after = k + 1;
            final = false;
            return Match::Yes;
        }
        if (d[k] == '\r') {
            if (k + 1 == d.size()) {
                return Match::NeedMore;
            }
            if (d[k + 1] == '\n') {
                after = k + 2;
                final = false;
                return Match::Yes;
            }
        }
        // With boundary "x", a content line starting "--xy" ends up here and stays content,
        // because "y" is neither a blank, a line end nor the closing dashes.
        return Match::No;
    }

    // Streams the rest of the current part's content to `sink`.
    Status readPartBody(const std::function<Status(std::string_view)>& sink) {
        while (true) {
            auto n = readPart(chunk_.get(), kChunk);
            if (!n) {
                return fail(n.error());
            }
            if (*n == 0) {
                return {};
            }
            // A failing sink stops the copy at once and leaves the rest of the part unread; its
            // error is passed on as it is.
            if (auto st = sink(std::string_view(chunk_.get(), *n)); !st) {
                return st;
            }
        }
    }

    static constexpr size_t kChunk = 64 << 10;
    std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
    Scanner in_;
    std::string dashBoundary_;
    std::string delimiter_;
    MultipartLimits limits_;
    bool started_ = false;
    bool partDone_ = true;   // the current part's closing delimiter has been consumed
    bool finished_ = false;  // the closing boundary has been read
    int parts_ = 0;
    size_t searchFrom_ = 0;  // where the delimiter search resumes in the unread data
};

}  // namespace

Result<MediaType> parseMediaType(std::string_view value) {
    MediaType mt;
    size_t semi = value.find(';');
    // Without a semicolon, semi is npos and substr takes the whole value as the type.
    std::string_view type = trimBlanks(value.substr(0, semi));
    if (type.empty()) {
        return fail(ErrorCode::Invalid, "missing media type");
    }
    for (char c : type) {
        if (!isTokenChar(static_cast<unsigned char>(c)) && c != '/') {
            return fail(ErrorCode::Invalid, "bad media type");
        }
    }
    mt.type = toLower(type);
    std::map<std::string, std::string> extended;
    std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
    while (true) {
        rest = trimBlanks(rest);
        if (rest.empty()) {
            break;
        }
        // Besides separating parameters, this skips empty ones, so "a/b;; c=d;" is accepted.
        if (rest.front() == ';') {
            rest.remove_prefix(1);
            continue;
        }
        size_t eq = rest.find('=');
        if (eq == std::string_view::npos) {
            return fail(ErrorCode::Invalid, "bad media type parameter");
        }
        std::string name = toLower(trimBlanks(rest.substr(0, eq)));
        if (name.empty()) {
            return fail(ErrorCode::Invalid, "bad media type parameter");
        }
        // The search for "=" can run past a semicolon. In "a/b; c; d=e" the name comes out as "c;
        // d", and its semicolon and space are refused here.
        for (char c : name) {
            if (!isTokenChar(static_cast<unsigned char>(c))) {
                return fail(ErrorCode::Invalid, "bad media type parameter");
            }
        }
        rest = trimBlanks(rest.substr(eq + 1));
        std::string v;
        if (!rest.empty() && rest.front() == '"') {
            size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); ++i) {
                char c = rest[i];
                // A backslash makes the next character literal, so an escaped quote does not close
                // the string.
                if (c == '\\' && i + 1 < rest.size()) {
                    v.push_back(rest[++i]);
                } else if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    v.push_back(c);
                }
            }
            if (!closed) {
                return fail(ErrorCode::Invalid, "unterminated quoted parameter");
            }
            rest.remove_prefix(i);
        } else {
            size_t end = 0;
            while (end < rest.size() && rest[end] != ';' && !isBlank(rest[end])) {
                ++end;
            }
            if (end == 0) {
                return fail(ErrorCode::Invalid, "empty media type parameter");
            }
            v.assign(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        rest = trimBlanks(rest);
        // After a value only a semicolon or the end may follow, so "a=b c" is an error and not a
        // value cut off at the blank.
        if (!rest.empty() && rest.front() != ';') {
            return fail(ErrorCode::Invalid, "bad media type parameter");
        }
        // The extended form ("filename*") wins over the plain one, whichever comes first.
        if (name.back() == '*') {
            std::string decoded;
            // An extended value that does not decode is dropped without an error, which leaves a
            // plain parameter of the same name in effect.
            if (decodeExtended(v, decoded)) {
                name.pop_back();
                extended[name] = std::move(decoded);
            }
            continue;
        }
        // emplace keeps the first of repeated plain parameters, whereas a repeated extended one
        // replaces its predecessor.
        mt.params.emplace(name, std::move(v));
    }
    for (auto& [name, v] : extended) {
        mt.params[name] = std::move(v);
    }
    return mt;
}

Result<std::string> multipartBoundary(std::string_view contentType) {
    auto mt = parseMediaType(contentType);
    if (!mt || mt->type != "multipart/form-data") {
        return fail(ErrorCode::Invalid, "request Content-Type is not multipart/form-data");
    }
    auto it = mt->params.find("boundary");
    if (it == mt->params.end() || it->second.empty() || it->second.size() > 200) {
        return fail(ErrorCode::Invalid, "malformed multipart body: missing boundary");
    }
    // The boundary is compared with single lines, so one containing a line break could not be
    // matched as intended.
    for (char c : it->second) {
        if (c == '\r' || c == '\n') {
            return fail(ErrorCode::Invalid, "malformed multipart body: bad boundary");
        }
    }
    return it->second;
}

Result<TempFile> TempFile::create(std::string_view prefix) {
    std::string dir = temporaryDirectory();
    std::string pattern = dir + "/" + std::string(prefix) + "XXXXXX";
    // mkostemp replaces the X characters in the string itself, so pattern holds the real path
    // afterwards. O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(ErrorCode::Internal,
                    "creating temporary file in " + dir + ": " + std::strerror(errno));
    }
    TempFile t;
    t.path_ = std::move(pattern);
    t.fd_.reset(fd);
    return t;
}

// A non-empty path_ means ownership of the file. Emptying it in the source keeps that object's
// destructor from unlinking a file that now belongs to the new one, for instance when tempFiles
// grows.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    // Without this test, self-assignment would unlink the file the object still refers to. For
    // another source, the file owned so far is removed before the new one is taken over.
    if (this != &other) {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

TempFile::~TempFile() {
    fd_.reset();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

Status TempFile::write(std::string_view data) { return writeAll(fd_.get(), data, path_); }

Result<MultipartForm> readMultipartForm(BodyReader& body, std::string_view boundary,
                                        const MultipartLimits& limits) {
    MultipartReader reader(body, boundary, limits);
    return reader.run();
}

// Keeps the reader and its budget out of the header. The reader stores a reference to the body, so
// the body must outlive the stream.
struct MultipartStream::Impl {
    Impl(BodyReader& body, std::string_view boundary, const MultipartLimits& limits)
        : reader(body, boundary, limits), fieldBudget(limits.maxValueBytes) {}
    MultipartReader reader;
    // What remains of maxValueBytes for readValue(), shared by all parts of the stream. Content
    // taken through read() is not charged, so file uploads do not use it up.
    int64_t fieldBudget;
};

MultipartStream::MultipartStream(BodyReader& body, std::string_view boundary,
                                 const MultipartLimits& limits)
    : impl_(std::make_unique<Impl>(body, boundary, limits)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
MultipartStream::~MultipartStream() = default;

Result<std::optional<MultipartPart>> MultipartStream::next() { return impl_->reader.nextPart(); }

Result<size_t> MultipartStream::read(char* buf, size_t n) { return impl_->reader.readPart(buf, n); }

Result<std::string> MultipartStream::readValue() {
    std::string value;
    char buf[16 << 10];
    while (true) {
        auto n = impl_->reader.readPart(buf, sizeof buf);
        if (!n) {
            return fail(n.error());
        }
        if (*n == 0) {
            return value;
        }
        // The charge comes before the append, so value never holds more than the budget allowed. A
        // value already partly taken with read() continues from where that stopped.
        impl_->fieldBudget -= static_cast<int64_t>(*n);
        if (impl_->fieldBudget < 0) {
            return fail(ErrorCode::Invalid, "multipart form fields too large");
        }
        value.append(buf, *n);
    }
}
