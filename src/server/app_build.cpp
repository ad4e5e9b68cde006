#include "server/app_build.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "accounts/bot.h"
#include "accounts/pairing.h"
#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "accounts/signin_throttle.h"
#include "admin/ops.h"
#include "admin/update.h"
#include "app/app.h"
#include "app/modes.h"
#include "app/record_access.h"
#include "app/settings.h"
#include "app/store_access.h"
#include "backup/download.h"
#include "common/health_checks.h"
#include "common/log.h"
#include "common/share_dir.h"
#include "common/startup_wait.h"
#include "common/stop_hooks.h"
#include "common/strings.h"
#include "epg/guide.h"
#include "epg/startup.h"
#include "http/client.h"
#include "http/conn/server.h"
#include "http/router.h"
#include "insights/playback.h"
#include "insights/traffic.h"
#include "insights/vitals.h"
#include "iptv/out_book.h"
#include "iptv/out_streams.h"
#include "iptv/proxy.h"
#include "iptv_pages/recording_pages.h"
#include "library/encode_jobs.h"
#include "library/page_memo.h"
#include "library/progress.h"
#include "library/seed.h"
#include "library/watch_sources.h"
#include "live/restream.h"
#include "live/shared_restreams.h"
#include "media/encoder.h"
#include "party/rooms.h"
#include "redis/redis_connection.h"
#include "redis/redis_pairing.h"
#include "redis/redis_rates.h"
#include "redis/redis_rooms.h"
#include "redis/redis_sessions.h"
#include "server/routes.h"
#include "storage/object_store.h"
#include "storage/settings.h"
#include "store/document_store.h"
#include "store/pg/pg_encode_jobs.h"
#include "store/pg/pg_recordings.h"
#include "store/pg/pg_store.h"
#include "store/repositories.h"
#include "web/templates.h"

namespace {

// The port the server listens on: PORT, else 8096 in Cinema mode and 8080 otherwise.
std::string listenPort(const StartSettings& start) {
    if (!start.port.empty()) {
        return start.port;
    }
    return cinemaMode() ? "8096" : "8080";
}

// The services every handler may use, before any store is opened.
void addServices(App& app) {
    app.outbound = std::make_shared<HttpClient>(HttpClient::Options{.pool = true});
    app.guides = std::make_shared<epgStore>(app.outbound);
    app.iptvOutStreams = std::make_shared<IPTVOutStreams>();
    app.iptvOutBook = std::make_shared<IPTVOutBook>("data", app.iptvOutStreams);
    App* owner = &app;
    app.iptvRelay = std::make_shared<IPTVRelay>(IPTVRelay::Deps{
        .settings = [owner] { return owner->settings(); },
        .openOutStream = [owner](const Request& r) { return openIPTVOutStream(*owner, r); }});
    app.health = std::make_shared<HealthChecks>();
    app.traffic = std::make_shared<TrafficLog>();
    app.vitals = std::make_shared<VitalsLog>();
    app.playback = std::make_shared<PlaybackLog>();
    app.signIn = std::make_shared<SignInThrottle>();
    app.signups = std::make_shared<SignupRateTable>();
    app.pairing = std::make_shared<PairingCodes>();
    app.rooms = std::make_shared<SyncRooms>();
    app.restarter = std::make_shared<Restarter>();
    app.memberStores = std::make_shared<MemberStores>();
}

// With DATABASE_URL the settings files and viewing positions live in the database, so the
// bucket saved through one process is the one every process starts with. Null without it.
Result<std::shared_ptr<PGDatabase>> openDatabase(App& app, const StartSettings& start) {
    const std::string& url = start.databaseURL;
    if (url.empty()) {
        return std::shared_ptr<PGDatabase>();
    }
    auto pg = retryAtStart("the database (DATABASE_URL)", start.startupWait,
                           [&] { return openPGDatabase(url); });
    if (!pg) {
        return fail(pg.error());
    }
    std::shared_ptr<PGDatabase> db = *pg;
    useSharedSettings(newSettingsPG(db));
    app.progress = newProgressPG(db);
    app.health->add("database", [db] { return pgPing(*db); });
    return db;
}

// The document store and the repositories over it, or in PostgreSQL when it is configured.
Status openRecords(App& app, const std::shared_ptr<PGDatabase>& pgdb, const std::string& label) {
    auto db = NewJSONDB("data/store.json");
    app.db = db;
    if (!app.progress) {
        app.progress = std::make_shared<FileProgress>("data/progress.json");
    }
    app.media = std::make_shared<MediaJSON>(db);
    app.users = std::make_shared<UsersJSON>(db);
    app.sessions = std::make_shared<MemorySessions>();
    app.live = db;
    app.shows = db;
    app.iptv = db;
    if (!pgdb) {
        return {};
    }
    // Every process must reach every file: uploads, posters, slides and music go to a bucket,
    // never to one process's disk.
    if (label == kDiskLabelAtStart) {
        return fail(ErrorCode::Invalid,
                    "DATABASE_URL is set, so the media must be kept in a bucket every process "
                    "reaches: set the S3_* settings (no bucket is set, or it did not answer)");
    }
    app.media = newMediaPG(pgdb);
    app.users = newUsersPG(pgdb);
    app.live = newLivePG(pgdb);
    app.shows = newShowsPG(pgdb);
    app.iptv = newIPTVPG(pgdb);
    logf(
        "records: PostgreSQL (titles, accounts, live channels, slideshows, IPTV playlists, "
        "viewing positions, settings)");
    return {};
}

// With REDIS_URL: sessions, the sign-in and sign-up limits, rooms and pairing codes shared by
// every process.
Status shareThroughRedis(App& app, const StartSettings& start) {
    const std::string& url = start.redisURL;
    if (url.empty()) {
        return {};
    }
    auto sessions = retryAtStart("Redis (REDIS_URL)", start.startupWait,
                                 [&] { return openRedisSessions(url, kSessionMaxAge); });
    if (!sessions) {
        return fail(sessions.error());
    }
    app.sessions = *sessions;
    auto rates = openRedisRates(url);
    if (!rates) {
        return fail(rates.error());
    }
    app.signIn->share(*rates);
    app.signups->share(*rates);
    // A connection of its own, so that a health probe never waits behind session traffic.
    if (auto address = parseRedisURL(url)) {
        auto probe = std::make_shared<RedisConnection>(*address);
        app.health->add("redis", [probe]() -> Status {
            auto pong = probe->command({"PING"});
            if (!pong) {
                return fail(pong.error());
            }
            return {};
        });
    }
    logf("sessions: Redis");
    auto rooms = openRedisRooms(url, RoomLimits{}.idleRoomMs);
    auto pairing = openRedisPairing(url);
    if (!rooms || !pairing) {
        return fail(!rooms ? rooms.error() : pairing.error());
    }
    app.rooms->share(*rooms);
    app.pairing->share(*pairing, *rates);
    logf("rooms and pairing codes: Redis");
    return {};
}

// With ffmpeg, the queue of background encodes (data/encodes.json, or the database every process
// shares): worked through here outside desktop mode unless ENCODE_UPLOADS=0; a desktop copy only
// records the uploads it could not encode while the member waited.
void startEncodeJobs(App& app, const std::shared_ptr<PGDatabase>& pgdb,
                     const StartSettings& start) {
    auto ffmpeg = std::dynamic_pointer_cast<FFmpegEncoder>(app.encode);
    if (!ffmpeg) {
        return;
    }
    App* owner = &app;
    auto stores = [owner](const std::string& member) -> std::shared_ptr<ObjectStore> {
        if (member.empty()) {
            return objects(*owner);
        }
        auto choice = userObjectStore(Context::background(), member, owner->settings()->upstreams);
        return choice ? choice->store : nullptr;
    };
    app.encodes = !pgdb ? std::make_shared<EncodeJobs>(ffmpeg, stores)
                        : std::make_shared<EncodeJobs>(ffmpeg, stores, newEncodeQueuePG(pgdb),
                                                       start.encodeLease);
    app.encodes->setLadder(start.encodeLadder);
    if (auto loaded = app.encodes->load(); !loaded) {
        logf("encodes: {}", loaded.error().message);
    }
    if (!desktopPlayer() && app.settings()->encodeUploads) {
        const int workers = start.encodeWorkers;
        app.encodes->start(workers);
        logf("uploads: encoded in the background ({} at a time)", workers);
    }
}

// The library's known state, the encoder, IPTV and live restreams.
void startLibrary(App& app, const std::shared_ptr<PGDatabase>& pgdb, const StartSettings& start) {
    seed(*app.media, *app.users, start.demoPass);
    importFolder(*app.media, start.importFolder);
    logLibrary(*app.media);
    app.encode = NewFFmpegEncoder(std::make_shared<PassthroughEncoder>(
                                      std::string(kSampleVideoURL), std::string(kSampleThumbURL)),
                                  app.outbound, start.encoder);
    startEncodeJobs(app, pgdb, start);
    // The public playlist, then background refreshes.
    app.iptvRefresh = startIPTV(*iptvStore(app), *app.guides, app.outbound,
                                [&app] { return app.settings()->upstreams; });
    // Restreams a killed run left behind end now; new ones start from the registry's own thread.
    app.restreams = startLiveRestreams();
    if (pgdb) {
        // One process restreams each channel; the others serve it from the bucket.
        shareLiveRestreams(app, newRestreamLeasesPG(pgdb));
    }
    // Pause and rewind of live channels, and recordings, read through this server's own proxy.
    // With a database the schedule is shared, and one process records each recording.
    startTimeShiftAndRecordings(app, listenPort(start), pgdb ? newRecordingBookPG(pgdb) : nullptr);
}

// The route table with the operators' routes around it.
Handler buildHandler(App& app, std::shared_ptr<Router>& router) {
    const RouteOptions options = routeOptionsFrom(app.settings()->start);
    router = std::make_shared<Router>();
    registerRoutes(*router, app, options);
    if (options.operatorMode) {
        // Registered here rather than with the other admin routes: the archive reads the
        // database's records, whose client only the program links.
        router->handle("/admin/backup", [&app](const Request& r, ResponseWriter& w) {
            return handleAdminBackup(app, r, w);
        });
    }
    if (usesTVOnlyTable(options)) {
        logf("mode: Cinema TV only (Web TV)");
    }
    return withOpsRoutes(
        app,
        app.traffic->track([router](const Request& r, ResponseWriter& w) { router->serve(r, w); },
                           [&app] { return app.settings()->trustedProxies; }));
}

// Every request's context follows `stopping`: cancelled with it, so that handlers still waiting
// when the grace period is over (a pairing wait, a slow body) give up and return.
Handler cancelledOnStop(const Context& stopping, Handler next) {
    return [stopping, next = std::move(next)](const Request& r, ResponseWriter& w) {
        auto follow = stopping.onCancel([ctx = r.ctx] { ctx.cancel(); });
        next(r, w);
    };
}

// Ends the services' own work after the server stopped serving, before the App goes.
void stopServices(App& app) {
    stopTimeShiftAndRecordings(app);
    app.iptvRelay->stop();
    if (app.iptvRefresh) {
        app.iptvRefresh->stop();
    }
    app.guides->stop();
    app.pairing->wakeAll();
    app.rooms->stopNotices();
    app.rooms->dropMembers();
    // Encodes under way end first, so that their jobs are saved as waiting rather than
    // failed; other child processes and the like end in the stop hooks.
    if (app.encodes) {
        app.encodes->stop();
    }
    runStopHooks();
}

}  // namespace

std::unique_ptr<App> buildApp(std::shared_ptr<LiveSettings> settings) {
    const StartSettings start = settings->current()->start;
    auto templates = TemplateSet::load(sharePath("templates"));
    if (!templates) {
        logf("{}", templates.error().message);
        return nullptr;
    }
    if (!shareDir().empty()) {
        logf("templates and static files: {}", shareDir());
    }
    auto app = std::make_unique<App>();
    app->liveSettings = std::move(settings);
    reloadOnHangup(*app->liveSettings);
    addServices(*app);
    auto pgdb = openDatabase(*app, start);
    if (!pgdb) {
        logf("{}", pgdb.error().message);
        return nullptr;
    }
    // The object store: a saved or configured bucket when one answers, else the local disk.
    auto store = NewObjectStore(Context::background(), start.s3);
    if (!store) {
        logf("object store: {}", store.error().message);
        return nullptr;
    }
    logf("object store: {}", store->label);
    if (auto s = openRecords(*app, *pgdb, store->label); !s) {
        logf("{}", s.error().message);
        return nullptr;
    }
    if (auto s = shareThroughRedis(*app, start); !s) {
        logf("{}", s.error().message);
        return nullptr;
    }
    app->tpl = *templates;
    app->pageMemo = std::make_shared<PageMemo>();
    applyStore(*app, store->store, store->label);
    // Roles are settled before anything is served; in operator mode this needs ADMIN_PASS
    // when the super user's account does not exist yet.
    if (auto roles = ensureSingleAdmin(*app->users); !roles) {
        logf("{}", roles.error().message);
        return nullptr;
    }
    startLibrary(*app, *pgdb, start);
    return app;
}

int serveApp(App& app) {
    std::shared_ptr<Router> router;
    Context stopping;
    Handler root = cancelledOnStop(stopping, buildHandler(app, router));

    const auto settings = app.settings();
    const StartSettings& start = settings->start;
    const std::string port = listenPort(start);
    std::string banner = cinemaMode() ? "Tarvix Cinema v" : "Tarvix.TV v";
    std::printf("%s%s  http://localhost:%s\n", banner.c_str(), appVersion(*settings).c_str(),
                port.c_str());
    std::fflush(stdout);

    ServerOptions options;
    // HTTP_LOOPS overrides the number of event loops (by default one per usable CPU, up to 4).
    if (start.httpLoops > 0) {
        options.ioThreads = start.httpLoops;
    }
    // The file routes and local room polls never block: they are answered on the event loop.
    options.runInline = [&app, routes = routeOptionsFrom(start)](std::string_view target) {
        return neverBlocks(app, routes, target);
    };
    // Bodies within their route's limit are read on the event loops; uploads stream, at most a
    // few at once from one client network.
    options.bodyLimit = [router](std::string_view path) {
        return router->limitFor(cleanPath(path));
    };
    options.trustedProxies = [&app] { return app.settings()->trustedProxies; };
    // SIGTERM, SIGINT and requestOrderlyStop() (after a self-update) stop in order; a TV
    // waiting for its pairing code is answered at once (it asks the next process again), and
    // the streams of the IPTV proxy end, so that no viewer holds the stop.
    options.stopOnSignals = true;
    // Recordings under way stop first, so that the end of their streams is not taken for a
    // lost stream (they go on at the next start); then the relays end, so that viewers of live
    // streams do not hold the stop for its whole grace period.
    options.onStop = [&app] {
        stopTimeShiftAndRecordings(app);
        app.pairing->wakeAll();
        app.iptvRelay->endAll();
    };
    auto server = Server::listen("0.0.0.0", port, std::move(root), options);
    if (!server) {
        logf("{}", server.error().message);
        return 1;
    }
    auto served = (*server)->serve();
    if (!served) {
        logf("{}", served.error().message);
    }
    // The grace period is over: the requests still running are told to give up, the services
    // end what they wait on (a viewer of a shared stream, say), and the server then waits for
    // the last handlers to return before the App goes.
    stopping.cancel();
    stopServices(app);
    server->reset();
    std::fflush(stdout);
    std::fflush(stderr);
    return served ? 0 : 1;
}
