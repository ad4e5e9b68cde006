// Fuzzes cookie reading and writing: whatever is read must write back and
// read again unchanged, and no input may put a line break into Set-Cookie.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Headers h;
    h.add("Cookie", in);
    for (const Cookie& c : readCookies(h)) {
        std::string set = formatSetCookie(c);
        if (set.empty()) {
            __builtin_trap();
        }
        Headers back;
        back.add("Cookie", set);
        auto again = readCookies(back);
        if (again.size() != 1 || again[0].name != c.name || again[0].value != c.value) {
            __builtin_trap();
        }
    }

    // Arbitrary bytes in every field of a cookie to write.
    Cookie c;
    size_t quarter = size / 4;
    c.name = std::string(in.substr(0, quarter));
    c.value = std::string(in.substr(quarter, quarter));
    c.path = std::string(in.substr(2 * quarter, quarter));
    c.domain = std::string(in.substr(3 * quarter));
    c.maxAge = size > 0 ? static_cast<int8_t>(data[0]) : 0;
    std::string set = formatSetCookie(c);
    if (set.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
