// An incoming HTTP request as handlers see it.
#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "http/context.h"
#include "http/headers.h"

// The request body as a stream. read() returns the number of bytes read, 0 at
// the end of the body, or an error when the connection fails.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Reads bytes the caller keeps alive while the reader is used.
class BytesBody : public BodyReader {
public:
    explicit BytesBody(std::string_view data) : data_(data) {}
    Result<size_t> read(char* buf, size_t n) override {
        size_t k = std::min(n, data_.size() - at_);
        data_.copy(buf, k, at_);
        at_ += k;
        return k;
    }

private:
    std::string_view data_;
    size_t at_ = 0;
};

// Reads an open file from where it stands; a failed read is an error that names `what`.
class FileBody : public BodyReader {
public:
    FileBody(UniqueFd fd, std::string what) : fd_(std::move(fd)), what_(std::move(what)) {}
    Result<size_t> read(char* buf, size_t n) override;

private:
    UniqueFd fd_;
    std::string what_;
};

// One uploaded file of a multipart form: small parts stay in memory, larger
// ones are spilled to a temporary file removed when the request ends.
struct FormFile {
    std::string fieldName;
    std::string filename;
    Headers headers;
    int64_t size = 0;
    std::string data;      // the content when held in memory
    std::string tempPath;  // the content's file when spilled to disk

    // Opens the content for reading from the start.
    [[nodiscard]] Result<std::unique_ptr<BodyReader>> open() const;
};

// Parsed form values: query and URL-encoded or multipart body.
struct Form {
    std::multimap<std::string, std::string> values;      // body values, then query values
    std::multimap<std::string, std::string> postValues;  // body values only
    std::multimap<std::string, std::shared_ptr<FormFile>> files;
};

// What a route does with a request body, which sets how much of one it reads.
enum class BodyKind {
    Default,  // routes that take no body or a small one: 1 MiB; forms still parsed
    None,     // never takes one: the body is left unread (no form, no "sid" from it)
    Form,     // URL-encoded or multipart forms without uploads: 10 MiB
    JSON,     // JSON bodies (sync, beacons): 1 MiB
    Upload,   // uploads: MAX_UPLOAD_BYTES; multipart is read with MultipartStream, not parseForm
};

// A route's body limit: its kind, and its own byte limit when it differs from the kind's.
struct BodyLimit {
    BodyKind kind = BodyKind::Default;
    int64_t maxBytes = 0;  // 0: the kind's default
    // The 413 text for a body announced larger; null: "Request body too large (limit …)".
    const char* refusal = nullptr;
};

// The byte limit of a body limit: its own, else the kind's default (uploads: 20 GiB).
int64_t bodyLimitBytes(const BodyLimit& limit);
// The byte limit of uploads: the configured one (MAX_UPLOAD_BYTES) when positive, else 20 GiB.
int64_t uploadLimitBytes(int64_t configured);

struct FormLimits {
    int64_t maxMemory = 32 << 20;      // multipart bytes kept in memory before spilling
    int64_t maxUrlEncoded = 10 << 20;  // largest URL-encoded body read
    int64_t maxFieldBytes = 10 << 20;  // multipart non-file field names and values, all together
};

class Request {
public:
    std::string method;    // "GET", "POST", ...
    std::string target;    // the request target as sent
    std::string path;      // decoded path
    std::string rawPath;   // escaped path as sent ("" when it equals `path`)
    std::string rawQuery;  // text after '?', without it
    std::string proto = "HTTP/1.1";
    Headers headers;
    std::string host;            // Host header
    std::string remoteAddr;      // "ip:port" of the peer
    int64_t contentLength = -1;  // -1 when unknown
    Context ctx;
    BodyReader* body = nullptr;  // never null while a handler runs
    // Set by the router from the route: what the body may be and how large. The body reader
    // fails with bodyTooLarge() past the limit.
    BodyKind bodyKind = BodyKind::Default;
    int64_t maxBody = -1;  // -1: no limit set
    // The signed-in account once looked up for this request (see currentUser), so that every
    // step of a handler gets one answer from one store read. Opaque to this layer.
    mutable std::any viewer;

    // First value of a query parameter ("" when absent).
    std::string query(std::string_view name) const;
    std::vector<std::string> queryValues(std::string_view name) const;
    bool hasQuery(std::string_view name) const;

    std::optional<std::string> cookie(std::string_view name) const;

    // Parses query and body forms once; later calls return the first result.
    // A malformed or oversized body gives an Invalid error (answer 400/413).
    [[nodiscard]] Status parseForm(const FormLimits& limits = {}) const;
    // First form value (body before query), parsing the form on demand.
    std::string formValue(std::string_view name) const;
    // First value of the body form only.
    std::string postFormValue(std::string_view name) const;
    // First uploaded file of the field, or null.
    std::shared_ptr<FormFile> formFile(std::string_view name) const;
    const Form& form() const;

private:
    struct FormState;
    mutable std::shared_ptr<FormState> form_;
};

// The error a body reader gives past the route's limit, and the test for it.
Error bodyTooLarge(int64_t limit);
bool isBodyTooLarge(const Error& e);
// "10 MiB", "20 GiB", "512 bytes".
std::string formatByteSize(int64_t n);

// Parses "a=1&b=2" into the map, appending. Fails on a bad escape.
[[nodiscard]] Status parseQueryInto(std::string_view query,
                                    std::multimap<std::string, std::string>& out);
