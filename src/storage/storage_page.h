// The "Cloud storage" page (/storage): a site manager switches the site's store between this
// server's disk and a bucket while the server runs; on an operator host every member other than
// the super user connects a bucket of their own there instead ("personal mode").
#pragma once

#include "http/request.h"
#include "http/response.h"

struct App;

// GET shows the current choice; POST connects the bucket the form describes (checked, made when
// missing) and saves it, or with action "disconnect" or provider "local" goes back to the disk
// (personal mode: forgets the member's bucket). Signed-out visitors are sent to /login; outside
// personal mode only site managers get in.
[[nodiscard]] Status handleStorage(App& app, const Request& r, ResponseWriter& w);
