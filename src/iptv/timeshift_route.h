// The time-shift through the stream proxy's address: "&window=1" answers the window of a
// channel (and keeps it written while a player asks), "&at=<unix seconds>" plays the channel
// from that moment on, following the live stream a little behind it.
#pragma once

#include <string>

#include "http/request.h"
#include "http/response.h"
#include "iptv/timeshift.h"

// Answers the request when it asks for the window or a moment; false leaves it to the proxy.
bool serveTimeShift(TimeShift& shift, const Request& r, ResponseWriter& w);

// Reads live streams through this server's own stream proxy (at `base`, such as
// "http://127.0.0.1:8080"), so that the window's writer shares the upstream with the viewers.
TimeShift::Pull pullThroughProxy(std::string base);
