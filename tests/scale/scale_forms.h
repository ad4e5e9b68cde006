// What the scale-out tests send to the program: multipart forms and the session cookie it hands
// back.
#pragma once

#include <string>
#include <vector>

#include "common/strings.h"
#include "support/test_server.h"

namespace scale_test {

inline constexpr const char* kBoundary = "----scale-boundary-5d1c";

using Part = FormPart;

// A multipart/form-data body of the parts, split at kBoundary.
inline std::string multipart(const std::vector<Part>& parts) {
    return multipartBody(parts, kBoundary);
}

// The token of the session cookie a reply sets; "" when it sets none.
inline std::string sessionCookie(const HttpReply& reply) {
    for (const std::string& c : reply.headers.values("Set-Cookie")) {
        if (startsWith(c, "session=")) {
            return c.substr(8, c.find(';') - 8);
        }
    }
    return "";
}

}  // namespace scale_test
