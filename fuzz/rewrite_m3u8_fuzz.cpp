// Fuzzes the HLS playlist rewriter and the kind sniffer: the first line of the input is the
// base URL, the rest the playlist (or a media head: a segment, a key). Every line that is not
// a tag or comment comes out proxied or as it was; the output has one line per input piece.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/sniff.h"
#include "iptv/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    std::string_view base = in.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    std::string out = rewriteM3U8(body, base);
    auto lines = [](std::string_view s) { return std::count(s.begin(), s.end(), '\n'); };
    if (out != body && lines(out) != lines(body) + 1) {
        __builtin_trap();
    }
    std::string kind = iptvSniff(body, base, base);
    if (kind != "hls" && kind != "ts" && kind != "file" && kind != "flv") {
        __builtin_trap();
    }
    // Only text (or nothing) reads as a playlist without its tags, and an ISO-BMFF box at
    // offset 4 is media.
    if (kind == "hls" && !iptvPlaylistTags(body) && !looksLikeText(body)) {
        __builtin_trap();
    }
    if (!iptvPlaylistTags(body) && body.size() >= 8 && kind != "file") {
        std::string_view box = body.substr(4, 4);
        if (box == "ftyp" || box == "styp" || box == "moof" || box == "sidx" || box == "emsg" ||
            box == "moov") {
            __builtin_trap();
        }
    }
    (void)iptvCleanURL(base);
    return 0;
}
