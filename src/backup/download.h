// The super user's download of a backup without media, from the dashboard.
#pragma once

#include "common/result.h"

struct App;
class Request;
class ResponseWriter;

// GET /admin/backup: the archive "tarvix backup --no-media" writes, as an attachment. Only the
// super user is admitted (requireSuper).
[[nodiscard]] Status handleAdminBackup(App& app, const Request& r, ResponseWriter& w);
