// Feeds arbitrary bytes to the server's request reader: the header framing,
// fed whole and in pieces (both must agree), then the parser and the request
// checks. The first byte picks the limits: with the wide ones, fields of up to
// a mebibyte reach the parser itself, which must refuse them without throwing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/conn/request_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    HeaderLimits limits;
    if (data[0] & 1) {
        limits.maxRequestLine = 2 << 20;
        limits.maxFieldLine = 2 << 20;
        limits.maxHeaderBytes = 4 << 20;
    }
    size_t step = 1 + (data[0] >> 1);
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    HeaderScanner whole(limits);
    auto wholeState = whole.scan(bytes);
    HeaderScanner pieces(limits);
    auto pieceState = HeaderScanner::State::NeedMore;
    for (size_t n = std::min(step, bytes.size());; n = std::min(n + step, bytes.size())) {
        pieceState = pieces.scan(bytes.substr(0, n));
        if (pieceState != HeaderScanner::State::NeedMore || n == bytes.size()) {
            break;
        }
    }
    if (pieceState != wholeState ||
        (wholeState == HeaderScanner::State::Complete &&
         (whole.skip() != pieces.skip() || whole.headerBytes() != pieces.headerBytes()))) {
        std::abort();  // fed in pieces, the framing must not change
    }

    Request r;
    std::string body;
    (void)parseRequestBytes(bytes, r, body, limits);
    (void)r.query("a");
    return 0;
}
