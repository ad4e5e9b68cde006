// Restreams when several processes share one database (DATABASE_URL): a channel's ffmpeg runs in
// exactly one process, the holder of its lease, which renews the lease every second and mirrors
// the HLS output of data/live/<id>/ into the bucket under live/<id>/. Every process serves
// /livehls/<id>/: the holder from its folder, the others from the bucket. A lease its holder
// stops renewing (the process died or was stopped) is taken over by the next process to look,
// which starts the restream again; a restream whose source ended is over for every process.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "http/handler.h"
#include "live/restream.h"

struct App;
struct Settings;
struct User;
class RestreamLeases;
// Keeps the channels this process restreams leased and mirrored into the bucket.
class RestreamSharing;

// A lease lives this long unless renewed.
inline constexpr std::chrono::seconds kRestreamLeaseFor{10};

// What restreaming a source for a member takes: the address ffmpeg opens and the quota it counts
// against. The server's ffmpeg fetches the source: a member's must pass the outbound address
// guard (which TARVIX_ALLOW_PRIVATE_UPSTREAMS lifts for LAN cameras), and a member runs a few at
// most. The site's manager may restream from anywhere and as many as the server allows. Fails
// with the message to show when the guard refuses the source.
struct RestreamPlan {
    RestreamTarget target;
    RestreamQuota quota;
};
[[nodiscard]] Result<RestreamPlan> planRestream(const Settings& settings, const User& user,
                                                const std::string& source);

// Turns sharing on, then resumes the channels whose lease has expired and keeps doing so from a
// thread of its own until the server stops (its leases then handed over at once).
void shareLiveRestreams(App& app, std::shared_ptr<RestreamLeases> leases);
bool liveRestreamsShared(const App& app);

// startLiveRestream, under the channel's lease when sharing is on (the new restream then mirrored
// into the bucket).
[[nodiscard]] Result<std::string> startChannelRestream(App& app, const std::string& id,
                                                       const std::string& shown,
                                                       const RestreamPlan& plan);

// The /livehls/ route: `local` (the files of data/live) unless sharing is on and another process
// holds the channel, whose files are then passed on from the bucket.
Handler liveFiles(App& app, Handler local);
