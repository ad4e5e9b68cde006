// The programme guide grid's data: every channel of a playlist with the programmes that overlap
// a window of 30-minute columns from the current half hour to six hours ahead, as one JSON
// document the guide page draws its grid from.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "epg/xmltv.h"
#include "store/records.h"

// Width of one grid column.
inline constexpr std::chrono::minutes kGridSlot{30};
// How far ahead of now the grid reaches.
inline constexpr std::chrono::hours kGridAhead{6};

struct guideGridWindow {
    EPGTime start;  // the current half hour
    EPGTime end;    // the first half hour at or after now + 6 hours
};

// The window shown at `now`.
guideGridWindow guideGridWindowAt(EPGTime now);

// {"now", "start", "end", "slot" (Unix seconds), "slots" (column labels such as "9:30 PM"),
//  "channels": [{"id", "name", "logo" (left out when empty), "progs": [{"title",
//  "when", "start", "stop"}]}]}, with <, > and & inside strings written as \u003c, \u003e and
// \u0026. Programmes keep the guide's order, only those overlapping the window; `guide` may be
// null (no guide, or none loaded yet), and every channel then has no programmes.
std::string guideGridJSON(const std::vector<IPTVChannel>& channels, const epgGuide* guide,
                          EPGTime now);
