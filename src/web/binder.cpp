/*
 * Turns single values into the text and sections a ctemplate page reads; as templates cannot
 * compare, an empty or false value opens a section of its own, named with a suffix.
 */
#include "web/binder.h"

#include <charconv>

namespace binder_detail {

std::string suffixed(std::string_view name, std::string_view suffix) {
    std::string out(name);
    out += suffix;
    return out;
}

void bindText(PageDictionary& dict, std::string_view name, std::string_view text) {
    dict.SetValue(name, text);
    if (text.empty()) {
        showEmpty(dict, name);
    } else {
        dict.ShowSection(name);
    }
}

void bindFlag(PageDictionary& dict, std::string_view name, bool on) {
    if (on) {
        dict.ShowSection(name);
    } else {
        dict.ShowSection(suffixed(name, "_false"));
    }
}

void showEmpty(PageDictionary& dict, std::string_view name) {
    dict.ShowSection(suffixed(name, "_empty"));
}

// 32 bytes hold the shortest form of any double, so "0" is only a fallback. Very large values come
// out like "1e+21".
void bindNumber(PageDictionary& dict, std::string_view name, double value) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view text = ec == std::errc() ? std::string_view(buf, end - buf) : "0";
    dict.SetValue(name, text);
}

}  // namespace binder_detail
