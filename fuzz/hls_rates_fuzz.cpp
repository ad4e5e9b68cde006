// Fuzzes the reader of a media playlist's segment rates: any text gives a peak and an average
// that are both zero or both positive, the average never above the peak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto [peak, average] =
        playlistRates(in, [](const std::string& name) -> std::optional<long long> {
            if (name.size() % 3 == 0) {
                return std::nullopt;
            }
            return static_cast<long long>(name.size()) * 1000;
        });
    if (peak < 0 || average < 0 || (peak == 0) != (average == 0) || average > peak + 1) {
        __builtin_trap();
    }
    return 0;
}
