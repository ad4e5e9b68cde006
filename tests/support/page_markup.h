// Reads the page markup contract back out of a served page: counters (dd[data-stat]), chart bars
// (li.bar[data-chart]), SEO checks (li.check[data-state]), accounts (tr.user) and title cards
// (a.card). The patterns follow the contract's attribute order, so a page that strays from it
// reads as missing the marker.
#pragma once

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace page_markup {

inline std::vector<std::smatch> matches(const std::string& html, const std::string& pattern) {
    std::vector<std::smatch> out;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it) {
        out.push_back(*it);
    }
    return out;
}

// Field name → the counter's text; a name marked twice reads as "<twice>".
inline std::map<std::string, std::string> stats(const std::string& html) {
    std::map<std::string, std::string> out;
    for (const auto& m : matches(html, R"re(<dd[^>]* data-stat="([^"]+)">([^<]*)</dd>)re")) {
        auto [it, fresh] = out.emplace(m[1], m[2]);
        if (!fresh) {
            it->second = "<twice>";
        }
    }
    return out;
}

struct Bar {
    std::string label;
    long long n = 0;
    int pct = 0;
    bool operator==(const Bar&) const = default;
};

// The bars of one chart, in page order.
inline std::vector<Bar> bars(const std::string& html, const std::string& chart) {
    std::vector<Bar> out;
    for (const auto& m :
         matches(html, "<li class=\"bar\" data-chart=\"" + chart +
                           R"re(" data-label="([^"]*)" data-n="(-?\d+)" data-pct="(\d+)")re")) {
        out.push_back(Bar{m[1], std::stoll(m[2]), std::stoi(m[3])});
    }
    return out;
}

// The bar of a chart with this label; n is -1 when there is none.
inline Bar bar(const std::string& html, const std::string& chart, const std::string& label) {
    for (const Bar& b : bars(html, chart)) {
        if (b.label == label) {
            return b;
        }
    }
    return Bar{label, -1, -1};
}

// Label → state of every SEO check, the label being the element's whole text.
inline std::map<std::string, std::string> checks(const std::string& html) {
    std::map<std::string, std::string> out;
    for (const auto& m :
         matches(html, R"re(<li class="check" data-state="([^"]*)"[^>]*>([^<]*)</li>)re")) {
        out[m[2]] = m[1];
    }
    return out;
}

// User name → role of every account row.
inline std::map<std::string, std::string> users(const std::string& html) {
    std::map<std::string, std::string> out;
    for (const auto& m :
         matches(html, R"re(<tr class="user" data-username="([^"]*)" data-role="([^"]*)">)re")) {
        out[m[1]] = m[2];
    }
    return out;
}

// Id → title of every title card linking to its watch page.
inline std::map<std::string, std::string> cards(const std::string& html) {
    std::map<std::string, std::string> out;
    for (const auto& m : matches(
             html, R"re(<a class="card" data-id="([^"]+)" href="/watch/([^"]+)">([^<]*)</a>)re")) {
        out[m[1]] = m[1] == m[2] ? std::string(m[3]) : "<links elsewhere>";
    }
    return out;
}

}  // namespace page_markup
