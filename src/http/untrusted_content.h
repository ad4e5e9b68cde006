// Bytes that members or other sites supplied, answered from this site's own origin. A browser
// that took such bytes for a page (HTML, SVG, XML, script) would run them with the site's cookies,
// so only the types it plays or shows as images keep their type.
#pragma once

#include <string_view>

#include "http/headers.h"

// Whether browsers play or show a type but never run it as a page: audio, video, HLS playlists
// JPEG, PNG, GIF and WebP images, and WebVTT subtitles, which browsers only read into text tracks
// and show as plain text (parameters and case ignored).
bool playableType(std::string_view type);

// Sets X-Content-Type-Options "nosniff"; a Content-Type that is not playable (or none) becomes
// application/octet-stream with Content-Disposition "attachment" and Content-Security-Policy
// "sandbox".
void markUntrustedContent(Headers& h);
