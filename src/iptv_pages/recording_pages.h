// The recordings a member schedules from the guide: /iptv/recordings and its forms, and the
// set-up that turns a finished recording into the member's private title.
#pragma once

#include <memory>
#include <string>

#include "http/router.h"
#include "iptv/recordings.h"

struct App;

// The recordings service of the App: pulls channels through this server's own stream proxy at
// `selfBase`, so that a recording and the viewers of its channel share one upstream. Without a
// book the schedule is data/recordings.json.
std::shared_ptr<Recordings> makeRecordings(App& app, const std::string& selfBase,
                                           RecordingLimits limits,
                                           std::shared_ptr<RecordingBook> book = nullptr);

void registerRecordingRoutes(Router& router, App& app);

// Starts the time-shift (unless TIMESHIFT_MINUTES=0) and the recordings, which read channels
// through this server's stream proxy on `port`. `book` is the shared database's schedule when
// there is one.
void startTimeShiftAndRecordings(App& app, const std::string& port,
                                 std::shared_ptr<RecordingBook> book = nullptr);
// Ends both at the orderly stop; recordings under way go on at the next start.
void stopTimeShiftAndRecordings(App& app);
