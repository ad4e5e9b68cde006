// Feeds arbitrary bytes to the readers of what viewers' pages and the progress file send in: a
// playback report (then kept and summarised), the saved positions, and a typed pairing code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "accounts/pairing.h"
#include "insights/playback.h"
#include "library/progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto rec = parsePlaybackReport(text)) {
        PlaybackLog log;
        log.add(*rec);
        (void)log.snapshot();
    }
    if (auto positions = decodeProgress(text)) {
        for (const auto& [user, list] : *positions) {
            if (list.size() > FileProgress::kMaxPerAccount) {
                __builtin_trap();
            }
        }
    }
    if (normalizePairCode(text).size() > 2 * kPairCodeLength + 1) {
        __builtin_trap();
    }
    return 0;
}
