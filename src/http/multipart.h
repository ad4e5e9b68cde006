// multipart/form-data bodies, read incrementally with bounded memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "http/request.h"

// A media type with its parameters: "multipart/form-data; boundary=x" or a
// Content-Disposition value such as "form-data; name=\"f\"".
struct MediaType {
    std::string type;                           // lower-cased
    std::map<std::string, std::string> params;  // names lower-cased, values unquoted
};

// Parses a header value of the "type; name=value; ..." shape. Values may be
// tokens or quoted strings; "name*=utf-8''%xx" extended values are decoded.
[[nodiscard]] Result<MediaType> parseMediaType(std::string_view value);

// The boundary of a multipart/form-data Content-Type; Invalid when the type is
// something else or the boundary is missing or unusable.
[[nodiscard]] Result<std::string> multipartBoundary(std::string_view contentType);

// A file created with mkstemp in temporaryDirectory() (the server's data/tmp, emptied at start)
// and unlinked when this object goes away, so that no path through the code can leave it behind.
class TempFile {
public:
    [[nodiscard]] static Result<TempFile> create(std::string_view prefix);

    TempFile() = default;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::string& path() const { return path_; }
    // Appends all of `data`; fails on a write error (a full disk).
    [[nodiscard]] Status write(std::string_view data);
    // Closes the descriptor (the file stays until destruction).
    void close() { fd_.reset(); }

private:
    std::string path_;
    UniqueFd fd_;
};

struct MultipartLimits {
    int64_t maxFileMemory = 32 << 20;      // file bytes held in memory before spilling to disk
    int64_t maxValueBytes = 10 << 20;      // non-file field names and values, all together
    size_t maxPartHeaderBytes = 16 << 10;  // header block of one part
    int maxParts = 1000;
};

struct MultipartForm {
    std::multimap<std::string, std::string> values;
    std::multimap<std::string, std::shared_ptr<FormFile>> files;
    std::vector<TempFile> tempFiles;  // the spilled files' storage; removed with the form
};

// One part's head as the streaming reader meets it.
struct MultipartPart {
    std::string name;      // form field name
    std::string filename;  // "" for an ordinary field; client folders dropped
    Headers headers;

    bool isFile() const { return !filename.empty(); }
};

// Reads a multipart/form-data body part by part as it arrives, so that an upload can flow from
// the socket to where it is kept without being held whole in memory or in a temporary file.
// Fields sent before the file (a session "sid", a title) are read with readValue() first:
//
//     MultipartStream parts(*r.body, boundary);
//     while (auto part = parts.next(); part && *part) {
//         if (!(*part)->isFile()) { auto value = parts.readValue(); ... }
//         else { copy from parts (a BodyReader) to the object store }
//     }
//
// A part not read to its end is skipped by the next call to next(). Errors as for
// readMultipartForm.
class MultipartStream : public BodyReader {
public:
    MultipartStream(BodyReader& body, std::string_view boundary,
                    const MultipartLimits& limits = {});
    ~MultipartStream() override;
    MultipartStream(const MultipartStream&) = delete;
    MultipartStream& operator=(const MultipartStream&) = delete;

    // The next part, or nothing after the closing boundary.
    [[nodiscard]] Result<std::optional<MultipartPart>> next();
    // Reads the current part's content; 0 at its end.
    Result<size_t> read(char* buf, size_t n) override;
    // The rest of the current part as a value, counted against the limit on field bytes.
    [[nodiscard]] Result<std::string> readValue();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads the whole body as multipart/form-data. Memory stays within the limits
// plus one read buffer. A truncated body, a missing final boundary, an
// oversized header block or field set, too many parts or a part without a
// form field name give an Invalid error; temporary files made so far are
// removed before returning it.
[[nodiscard]] Result<MultipartForm> readMultipartForm(BodyReader& body, std::string_view boundary,
                                                      const MultipartLimits& limits = {});
