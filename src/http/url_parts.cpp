/*
 * Copies a URL part into a std::string, then frees the buffer libcurl allocated.
 */
#include "http/url_parts.h"

std::string curlUrlPart(CURLU* u, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, 0) != CURLUE_OK || text == nullptr) {
        return "";
    }
    std::string out(text);
    curl_free(text);
    return out;
}
