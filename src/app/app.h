// The application object: every handler is an operation on it. It owns the services the
// handlers share; they are built at start in the order they depend on each other (see
// app/build.h) and go in reverse order when the App does.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/settings.h"

class JSONDB;
class MediaStore;
class UserStore;
class SessionStore;
class LiveStore;
class ShowStore;
class IPTVStore;
class ObjectStore;
class Encoder;
class EncodeJobs;
class TemplateSet;
class HttpClient;
class HealthChecks;
class SignInThrottle;
class SignupRateTable;
class PairingCodes;
class SyncRooms;
class Restarter;
class epgStore;
class StartupRefresh;
class IPTVOutBook;
class IPTVOutStreams;
class IPTVRelay;
class ProgressStore;
class RestreamRegistry;
class RestreamSharing;
class TrafficLog;
class VitalsLog;
class PlaybackLog;
class PageMemo;
class MemberStores;
class TimeShift;
class Recordings;

struct App {
    // The settings now: a handler takes one snapshot (settings()) and works on it to the end.
    std::shared_ptr<LiveSettings> liveSettings = std::make_shared<LiveSettings>(readSettings({}));
    std::shared_ptr<const Settings> settings() const { return liveSettings->current(); }
    // Fixed settings from now on (tests, tools).
    void useSettings(Settings s) { liveSettings = std::make_shared<LiveSettings>(std::move(s)); }
    // Shared services, declared in the order they are built (members go in reverse).
    // The one outbound client of the services below (playlists, guides, downloads, buckets of
    // shared restreams, sending to a Cinema host): pooled connections, each request with the
    // address guard of its caller.
    std::shared_ptr<HttpClient> outbound;
    // The cache of IPTV programme guides, downloaded in the background through `outbound`.
    std::shared_ptr<epgStore> guides;
    // The members' IPTV addresses for other players, and the streams open through them.
    std::shared_ptr<IPTVOutStreams> iptvOutStreams;
    std::shared_ptr<IPTVOutBook> iptvOutBook;
    // The stream proxy: its relays, shared live streams and coalesced HLS fetches.
    std::shared_ptr<IPTVRelay> iptvRelay;
    // Checks of the database and Redis server the process depends on, run by /healthz.
    std::shared_ptr<HealthChecks> health;
    // The recent requests, the pages' vitals and the players' reports shown to operators.
    std::shared_ptr<TrafficLog> traffic;
    std::shared_ptr<VitalsLog> vitals;
    std::shared_ptr<PlaybackLog> playback;
    // Sign-in and sign-up limits, pairing codes and watch-together rooms: in this process, or
    // counted over every process when they are shared through Redis.
    std::shared_ptr<SignInThrottle> signIn;
    std::shared_ptr<SignupRateTable> signups;
    std::shared_ptr<PairingCodes> pairing;
    std::shared_ptr<SyncRooms> rooms;
    // The restart after a self-update; joined at the orderly stop.
    std::shared_ptr<Restarter> restarter;
    // Members' own buckets, connected at most once a minute each.
    std::shared_ptr<MemberStores> memberStores;

    std::mutex mu;  // guards objects and storeLabel while storage settings change
    std::shared_ptr<MediaStore> media;
    std::shared_ptr<UserStore> users;
    std::shared_ptr<SessionStore> sessions;
    // Live channels, slideshows and saved IPTV playlists: the document store (db) unless the
    // records are kept in a database.
    std::shared_ptr<LiveStore> live;
    std::shared_ptr<ShowStore> shows;
    std::shared_ptr<IPTVStore> iptv;
    std::shared_ptr<ObjectStore> objects;  // guarded by mu
    std::string storeLabel;                // guarded by mu
    std::shared_ptr<Encoder> encode;
    // Background encodes of uploads and the record of failed ones; null without ffmpeg.
    std::shared_ptr<EncodeJobs> encodes;
    // Pause and rewind of live IPTV channels, and recordings from the guide; null when off.
    std::shared_ptr<TimeShift> timeshift;
    std::shared_ptr<Recordings> recordings;
    std::shared_ptr<TemplateSet> tpl;
    // Rendered pages kept by what they were made from (see library/page_memo.h).
    std::shared_ptr<PageMemo> pageMemo;
    std::shared_ptr<JSONDB> db;
    // Members' viewing positions: data/progress.json, or the database's.
    std::shared_ptr<ProgressStore> progress;
    // The live channels' restream children, and with a database their leases and mirrors in
    // the bucket (one process restreams each channel).
    std::shared_ptr<RestreamRegistry> restreams;
    std::shared_ptr<RestreamSharing> restreamSharing;
    // The refresh of saved IPTV playlists after start (over the stores above).
    std::shared_ptr<StartupRefresh> iptvRefresh;
};
