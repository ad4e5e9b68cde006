// Fuzzes the XMLTV reader (fed in two pieces, as a download arrives), the time reader and the
// name normalisation: programme lists stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "epg/xmltv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const EPGTime now = parseXMLTVTime("20260301120000");
    XMLTVParser parser(now);
    parser.feed(in.substr(0, size / 2));
    parser.feed(in.substr(size / 2));
    epgGuide g = parser.finish();
    for (const auto& [id, progs] : g.byID) {
        if (progs.empty() || progs.size() > kXMLTVMaxProgs) {
            __builtin_trap();
        }
        for (const auto& p : progs) {
            if (p.Title.empty() || p.Desc.size() > kXMLTVMaxDesc + 2) {
                __builtin_trap();
            }
        }
    }
    (void)parseXMLTVTime(in.substr(0, 40));
    (void)epgNorm(in.substr(0, 200));
    Gunzip gz;
    size_t total = 0;
    gz.feed(in, [&](std::string_view s) {
        total += s.size();
        return total < (1 << 20);
    });
    return 0;
}
