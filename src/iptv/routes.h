// The IPTV routes of the route table.
#pragma once

#include "http/router.h"

void registerIPTVRoutes(Router& router);
