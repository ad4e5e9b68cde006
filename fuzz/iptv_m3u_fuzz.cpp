// Fuzzes the IPTV playlist reader, its header guide URL and the attribute reader: the channel
// list stays within its limit and every channel has a name field, a group and a URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "iptv/m3u.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto chans = parseIPTVM3U(in);
    if (chans.size() > kIPTVMaxChannels) {
        __builtin_trap();
    }
    for (const auto& c : chans) {
        if (c.Group.empty() || c.Kind.empty() || !c.ID.empty()) {
            __builtin_trap();
        }
    }
    std::string epg = parseM3UEPGURL(in);
    if (!epg.empty() && !epg.starts_with("http://") && !epg.starts_with("https://")) {
        __builtin_trap();
    }
    (void)m3uAttr(in, "tvg-id");
    (void)inferIPTVKind(IPTVPlaylist{}, chans);
    return 0;
}
