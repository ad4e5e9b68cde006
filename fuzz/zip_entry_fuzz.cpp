// Fuzzes the self-update's path rules with arbitrary entry names: whatever an archive names, an
// installed path stays inside the release folder, under an allowed place, and never in data/.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admin/update.h"

namespace {

bool allowedPlace(const std::string& p) {
    if (p.starts_with("templates/") || p.starts_with("static/"))
        return true;
    if (p == "VERSION" || p == "LICENSE" || p == "Dockerfile" || p == "docker-compose.yml") {
        return true;
    }
    return isProgramPath(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Names separated by NUL: the first names are the archive, each one is checked.
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= in.size()) {
        size_t end = in.find('\0', start);
        if (end == std::string_view::npos)
            end = in.size();
        names.emplace_back(in.substr(start, end - start));
        start = end + 1;
    }
    std::string prefix = zipDirPrefix(names);
    if (!prefix.empty() && (prefix.back() != '/' || prefix.find('/') != prefix.size() - 1)) {
        __builtin_trap();
    }
    for (const auto& name : names) {
        std::string rel = updateEntryPath(name, prefix);
        if (rel.empty())
            continue;
        if (rel.find("..") != std::string::npos || rel.front() == '/' || rel.starts_with("data/") ||
            rel.starts_with(".git/") || !allowedPlace(rel)) {
            __builtin_trap();
        }
        auto joined = safeJoin("/srv/release", rel);
        if (!joined || !joined->starts_with("/srv/release/"))
            __builtin_trap();
    }
    (void)urlQuery(in);
    return 0;
}
