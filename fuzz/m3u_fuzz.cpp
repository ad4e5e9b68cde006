// Fuzzes the plain M3U reader and the link classification behind it: the first line of the
// input is the playlist's address, the rest its body. The queue made of the entries must stay
// within its limits and encode to JSON that cannot end a <script> element.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "media/classify.h"
#include "queue/playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    std::string_view base = in.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);

    (void)isPlainM3U(base);
    LiveLink link = classifyLiveURL(base);
    if (link.kind.empty()) {
        __builtin_trap();
    }

    auto items = parseM3U(body, base);
    if (items.size() > kM3UEntriesMax) {
        __builtin_trap();
    }
    for (const playItem& it : items) {
        if (it.Role != "item" || (it.Kind != "file" && it.Kind != "hls" && it.Kind != "youtube" &&
                                  it.Kind != "youtube-pl" && it.Kind != "twitch")) {
            __builtin_trap();
        }
        if ((it.Kind == "file" || it.Kind == "hls") && !it.Embed.empty()) {
            __builtin_trap();
        }
    }
    std::string text = marshalQueue(items);
    if (text.find_first_of("<>&") != std::string::npos ||
        text.find("\xE2\x80\xA8") != std::string::npos ||
        text.find("\xE2\x80\xA9") != std::string::npos) {
        __builtin_trap();
    }
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != items.size()) {
        __builtin_trap();
    }
    return 0;
}
