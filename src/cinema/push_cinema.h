// Sending titles to a Cinema host. The Cinema side takes a title through POST /api/library with
// the member's user name and password; the desktop side (POST /send-cinema) first puts the
// title's encoded file and poster into the member's saved bucket, then posts the record there.
// The Cinema host plays the title from the bucket; the desktop computer is not involved.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

struct App;
class Request;
class ResponseWriter;

inline constexpr const char* kNotYourTitle = "That title is not yours.";
inline constexpr const char* kNoBucket =
    "Connect your S3 under Storage first. Cinema plays from your bucket — this PC is not the host.";
inline constexpr const char* kEncodedMissing = "Encoded file not found on this PC.";
inline constexpr const char* kNeedPublicURL =
    "Need a public S3 URL. Check Storage public base / bucket policy.";

// The file on this computer that a stored media reference names ("/media/encoded/…" under
// data/encoded, "/media/…" under data/uploads, or a plain existing path), or "".
std::string localMediaFile(std::string_view reference);
// Whether the text begins with "http://" or "https://" (case as written).
bool isHTTPURL(std::string_view text);

[[nodiscard]] Status handleAPILibrary(App& app, const Request& r, ResponseWriter& w);
[[nodiscard]] Status handleSendCinema(App& app, const Request& r, ResponseWriter& w);
