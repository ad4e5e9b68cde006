// Fuzzes the live-playlist reader the time-shift and recordings follow HLS channels with: any
// text is read without a crash, and every segment is numbered one after another.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "iptv/hls_follow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    HLSPlaylist p = parseHLSPlaylist(in);
    for (size_t i = 1; i < p.segments.size(); ++i) {
        if (p.segments[i].sequence != p.segments[i - 1].sequence + 1 || p.segments[i].seconds < 0) {
            __builtin_trap();
        }
    }
    (void)looksLikeHLS(in.substr(0, 40), in);
    return 0;
}
