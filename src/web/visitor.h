// The signed-in visitor of a request, resolved once per page.
#pragma once

#include "web/page.h"

struct App;
class Request;

Visitor visitorFor(App& app, const Request& r);
// base() for the request's own visitor.
page base(App& app, const Request& r, std::string title, std::string active);
