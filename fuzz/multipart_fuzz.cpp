// Fuzzes the multipart/form-data reader: the first line of the input is the
// Content-Type, the rest the body, delivered in reads of varying size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/multipart.h"

namespace {

// Hands out the body in small pieces, so delimiters and headers get split across reads. It keeps
// only a view, so the bytes must outlive it.
class ChunkedBody : public BodyReader {
public:
    ChunkedBody(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
    Result<size_t> read(char* buf, size_t n) override {
        // Ten bytes with a chunk of 4 arrive as 4, 4 and 2; after that each call returns 0, which
        // marks the end.
        size_t k = std::min({n, chunk_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    std::string_view data_;
    size_t chunk_;
    size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // Ranges from 1 to 64. It must not be 0, since that would look like the end of the body.
    size_t chunk = 1 + data[0] % 64;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t nl = in.find('\n');
    std::string_view contentType = in.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto boundary = multipartBoundary(contentType);
    // Falls back to a fixed boundary, so the body is still parsed when the first line has none.
    std::string b = boundary ? *boundary : "b";

    MultipartLimits limits;
    limits.maxFileMemory = 64;  // small, so that spilling to disk is exercised too
    limits.maxValueBytes = 4096;
    limits.maxPartHeaderBytes = 512;
    limits.maxParts = 50;
    ChunkedBody reader(body, chunk);
    auto form = readMultipartForm(reader, b, limits);
    // Rejecting malformed input is a normal outcome, not a finding.
    if (!form) {
        return 0;
    }
    for (const auto& [name, file] : form->files) {
        auto r = file->open();
        if (!r) {
            __builtin_trap();
        }
        int64_t total = 0;
        char buf[256];
        while (true) {
            auto n = (*r)->read(buf, sizeof buf);
            if (!n) {
                __builtin_trap();
            }
            if (*n == 0) {
                break;
            }
            total += static_cast<int64_t>(*n);
        }
        // The bytes read back must match the recorded size, whether the file stayed in memory or
        // was spilled.
        if (total != file->size) {
            __builtin_trap();
        }
    }
    return 0;
}
