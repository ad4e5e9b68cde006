/*
 * Decides, from the text of the names alone, which archive entries an update may install and
 * where. Names are normalised, a top folder they all share is found and dropped, and what is left
 * is checked against a short list of allowed names. Nothing here touches the disk.
 */
#include <filesystem>

#include "admin/update.h"
#include "common/strings.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgramNames[] = {"tarvix-cinema", "tarvix-tv", "tarvix-tv.exe"};

std::string lastElement(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string firstElement(std::string_view path) {
    return std::string(path.substr(0, path.find('/')));
}

bool isProgram(std::string_view path) {
    std::string last = lastElement(path);
    for (const char* p : kProgramNames) {
        if (last == p)
            return true;
    }
    return false;
}

}  // namespace

// Backslashes are turned first, so that ".\static\a.css" also loses its leading dot and ends as
// "static/a.css".
std::string normaliseEntryName(std::string_view name) {
    std::string n(name);
    for (char& c : n) {
        if (c == '\\')
            c = '/';
    }
    if (startsWith(n, "./"))
        n.erase(0, 2);
    return n;
}

bool isProgramPath(std::string_view path) { return isProgram(path); }

std::string urlQuery(std::string_view text) {
    std::string out;
    // The cast below keeps bytes from 128 up, as in UTF-8 text; as signed chars they would be
    // negative and dropped.
    for (char c : text) {
        if (c == ' ')
            out += '+';
        else if (static_cast<unsigned char>(c) >= 32)
            out += c;
    }
    return out;
}

Result<std::string> safeJoin(const std::string& base, const std::string& relative) {
    fs::path b = fs::path(base).lexically_normal();
    fs::path joined = (b / fs::path(relative)).lexically_normal();
    // With base "/srv/app", "a/../../x" joins to "/srv/x", which is "../x" seen from base and so
    // refused. The last test also turns down an absolute path that happens to lie inside base.
    fs::path rel = joined.lexically_relative(b);
    if (rel.empty() || startsWith(rel.generic_string(), "..") || fs::path(relative).is_absolute()) {
        return fail(ErrorCode::Invalid, "bad path");
    }
    return joined.string();
}

std::string zipDirPrefix(const std::vector<std::string>& names) {
    std::string first;
    bool any = false;
    for (const auto& raw : names) {
        std::string n = normaliseEntryName(raw);
        if (n.empty())
            continue;
        // One entry at the top level means there is no common folder.
        if (n.find('/') == std::string::npos)
            return "";
        std::string top = firstElement(n);
        if (!any) {
            first = top;
            any = true;
        } else if (top != first) {
            return "";
        }
    }
    return any ? first + "/" : "";
}

std::string updateEntryPath(std::string_view name, std::string_view prefix) {
    std::string n = normaliseEntryName(name);
    if (!prefix.empty() && startsWith(n, prefix))
        n.erase(0, prefix.size());
    // The emptiness test comes first because back() and front() need a character. Folder entries
    // end in "/" and are skipped; ".." is refused anywhere, even in "a..b".
    if (n.empty() || n.back() == '/' || n.find("..") != std::string::npos || n.front() == '/') {
        return "";
    }
    std::string top = firstElement(n);
    // Must come before the list below, which accepts a program name at any depth and would let
    // "data/tarvix-tv" through.
    if (top == "data" || top == ".git")
        return "";
    bool allowed = ((top == "templates" || top == "static") && n.size() > top.size()) ||
                   n == "VERSION" || n == "LICENSE" || n == "Dockerfile" ||
                   n == "docker-compose.yml" || isProgram(n);
    return allowed ? n : "";
}
