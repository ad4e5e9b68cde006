/*
 * Decides which answers keep their media type and turns the others into sandboxed downloads.
 * markUntrustedContent judges the Content-Type already present in the headers, so the type must be
 * set before the call.
 */
#include "http/untrusted_content.h"

#include <string>

#include "common/strings.h"

bool playableType(std::string_view type) {
    std::string t = toLower(trimSpace(type.substr(0, type.find(';'))));
    if (startsWith(t, "audio/") || startsWith(t, "video/")) {
        return true;
    }
    // Images are listed singly because an "image/" prefix would also admit image/svg+xml.
    for (std::string_view kept :
         {"image/jpeg", "image/png", "image/gif", "image/webp", "application/vnd.apple.mpegurl",
          "application/x-mpegurl", "text/vtt"}) {
        if (t == kept) {
            return true;
        }
    }
    return false;
}

void markUntrustedContent(Headers& h) {
    h.set("X-Content-Type-Options", "nosniff");
    if (playableType(h.get("Content-Type"))) {
        return;
    }
    h.set("Content-Type", "application/octet-stream");
    h.set("Content-Disposition", "attachment");
    h.set("Content-Security-Policy", "sandbox");
}
