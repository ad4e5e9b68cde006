// The watch-together routes: /api/sync (polling), /ws/sync (WebSocket) and the room list /party.
#pragma once

#include "http/request.h"
#include "http/response.h"

struct App;
class SyncRooms;

// /api/sync: ping (?ping=1), set (POST of a state) or read.
[[nodiscard]] Status handleSync(SyncRooms& rooms, const Request& r, ResponseWriter& w);
// /ws/sync: joins the room as a WebSocket member until the connection ends.
void handleSyncWS(SyncRooms& rooms, const Request& r, ResponseWriter& w);
// /party: the active rooms.
void handleParty(App& app, SyncRooms& rooms, const Request& r, ResponseWriter& w);
