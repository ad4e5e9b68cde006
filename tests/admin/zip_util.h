// Builds zip archives for the update tests.
#pragma once

#include <zip.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The archive of the entries, written through a file at `scratch` (removed again).
inline std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries,
                           const std::string& scratch) {
    int err = 0;
    zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        return "";
    for (const auto& [name, content] : entries) {
        zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
        zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    if (zip_close(z) != 0)
        return "";
    std::ifstream in(scratch, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    std::remove(scratch.c_str());
    return out.str();
}
