// The set-up guide (/guide): one page with three editions, for a TV screen, the app on a
// computer or phone, and a guest joining someone else's copy.
#pragma once

#include "http/request.h"
#include "http/response.h"

struct App;
struct Visitor;

// Renders "guide.html" for the edition asked for with ?for= (any method).
void handleGuide(App& app, const Request& r, ResponseWriter& w, const Visitor& visitor);
