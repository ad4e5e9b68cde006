// The IPTV routes of the route table.
#pragma once

#include "http/router.h"

class IPTVRelay;

void registerIPTVRoutes(Router& router, IPTVRelay& relay);
