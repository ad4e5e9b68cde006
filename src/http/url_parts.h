// URLs read by libcurl's parser, the one the outbound client connects by, so that the host a
// guard judges is the host that is reached.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL as it was written (not decoded); "" when absent.
std::string curlUrlPart(CURLU* u, CURLUPart which);
