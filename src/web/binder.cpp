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

void bindNumber(PageDictionary& dict, std::string_view name, double value) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view text = ec == std::errc() ? std::string_view(buf, end - buf) : "0";
    dict.SetValue(name, text);
}

}  // namespace binder_detail

std::string scriptSafeJSON(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}
