// Fuzzes Upload-Metadata reading: any header parses or is refused, and a parsed one's values
// written back as base64 read again unchanged.
#include <boost/beast/core/detail/base64.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/tus_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace b64 = boost::beast::detail::base64;
    auto values = parseTusMetadata(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!values) {
        return 0;
    }
    for (const auto& [key, value] : *values) {
        std::string coded(b64::encoded_size(value.size()), '\0');
        coded.resize(b64::encode(coded.data(), value.data(), value.size()));
        auto again = parseTusMetadata("k " + coded);
        if (!again || again->size() != 1 || again->begin()->second != value) {
            __builtin_trap();
        }
    }
    return 0;
}
