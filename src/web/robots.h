// The two files crawlers ask for: /robots.txt and /sitemap.xml, with absolute addresses built
// from the origin the request came through.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "store/interfaces.h"

// Whether a title may be shown to anyone (the accounts layer's visibility rule).
using VideoPublicFn = std::function<bool(const Video&)>;

// At most this many titles are listed, the newest first.
inline constexpr size_t kSitemapMaxTitles = 400;

// /robots.txt, any method: keeps crawlers out of accounts, administration and the APIs.
void handleRobots(const Request& r, ResponseWriter& w);

// The sitemap document: the fixed pages, the category pages, then the newest public titles.
// A library that cannot be listed leaves the titles out; the rest is still listed.
std::string sitemapXML(std::string_view origin, const MediaStore& media,
                       const VideoPublicFn& isPublic);

// /sitemap.xml, any method.
void handleSitemap(const Request& r, ResponseWriter& w, const MediaStore& media,
                   const VideoPublicFn& isPublic);
