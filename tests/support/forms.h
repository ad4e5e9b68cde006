// Forms the way a browser posts them, and a signed-in member's cookie, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "support/test_server.h"

struct FormPart {
    std::string name;
    std::string value;
    std::string filename{};  // "" for a plain field
};

inline const std::string kFormBoundary = "----tarvix-form-boundary";

// A multipart/form-data body with kFormBoundary.
std::string multipartBody(const std::vector<FormPart>& parts);
// The Content-Type header line of such a body.
std::string multipartType();

// Signs in with the form and gives the "Cookie: session=…" header line ("" on failure).
std::string sessionCookie(int port, const std::string& user, const std::string& password);
