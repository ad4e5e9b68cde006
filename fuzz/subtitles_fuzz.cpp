// Fuzzes the subtitle converter: whatever it accepts must come out as WebVTT in valid UTF-8 whose
// cue text cannot end a cue or start a timing line, and reading that WebVTT again must give the
// same cues (what is stored is exactly what was checked).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/subtitles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)normalLanguageTag(in.substr(0, 40));
    auto cues = parseSubtitles(in);
    if (!cues) {
        return 0;
    }
    for (const Cue& c : *cues) {
        if (c.text.empty() || c.endMs < c.startMs || c.text.find("\n\n") != std::string::npos ||
            c.text.find("-->") != std::string::npos || c.text.front() == '\n' ||
            c.text.back() == '\n') {
            __builtin_trap();
        }
    }
    std::string vtt = writeWebVTT(*cues);
    if (cleanText(vtt) != vtt) {
        __builtin_trap();
    }
    auto again = parseSubtitles(vtt);
    if (!again || *again != *cues) {
        __builtin_trap();
    }
    return 0;
}
