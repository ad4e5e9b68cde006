// The resumable way into /upload (tus 1.0: core, creation and termination). The member creates
// an upload with its length and the form's fields as metadata, sends the bytes in as many PATCH
// requests as the connection needs, and asks with HEAD where to go on after a cut. Partial files
// live under data/tus/ and are removed 24 hours after creation when still unfinished.
#pragma once

#include "http/request.h"
#include "http/response.h"

struct App;

// Whether a request to /upload speaks the resumable protocol rather than the form.
bool isTusRequest(const Request& r);
// Answers OPTIONS and POST of /upload and HEAD, PATCH and DELETE of /upload/<id>.
[[nodiscard]] Status handleTus(App& app, const Request& r, ResponseWriter& w);
