// The IPTV routes of the route table.
#pragma once

#include "http/router.h"

struct App;

void registerIPTVRoutes(Router& router, App& app);
