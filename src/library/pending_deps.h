// Temporary stand-ins until the link classifier and the watch queue land.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/strings.h"
#include "http/request.h"
#include "store/document_store.h"

inline std::pair<std::string, std::string> classifyLiveURL(std::string_view text) {
    std::string src(trimSpace(text));
    if (containsFold(src, "youtube.com/watch?v=")) {
        return {"youtube", src.substr(src.find("v=") + 2)};
    }
    return {containsFold(src, ".m3u8") ? "hls" : "file", src};
}
