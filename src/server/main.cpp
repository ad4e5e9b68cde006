// Tarvix: the process entry. Wiring only; each step lives with its subsystem.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "accounts/bot.h"
#include "accounts/pairing.h"
#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "accounts/signin_throttle.h"
#include "admin/ops.h"
#include "app/app.h"
#include "app/env_file.h"
#include "app/modes.h"
#include "app/store_access.h"
#include "backup/backup.h"
#include "backup/download.h"
#include "common/health_checks.h"
#include "common/log.h"
#include "common/share_dir.h"
#include "common/startup_wait.h"
#include "common/stop_hooks.h"
#include "common/strings.h"
#include "epg/startup.h"
#include "http/conn/server.h"
#include "http/router.h"
#include "insights/traffic.h"
#include "iptv/recording_pages.h"
#include "library/encode_jobs.h"
#include "library/progress.h"
#include "library/seed.h"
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
#include "store/pg/pg_recordings.h"
#include "store/pg/pg_store.h"
#include "store/pg/store_command.h"
#include "store/record_access.h"
#include "store/repositories.h"
#include "web/templates.h"

namespace {

// With ffmpeg, the queue of background encodes (data/encodes.json): worked through here outside
// desktop mode unless ENCODE_UPLOADS=0; a desktop copy only records the uploads it could not
// encode while the member waited.
void startEncodeJobs(App& app) {
    auto ffmpeg = std::dynamic_pointer_cast<FFmpegEncoder>(app.encode);
    if (!ffmpeg) {
        return;
    }
    App* owner = &app;
    app.encodes = std::make_shared<EncodeJobs>(
        ffmpeg, [owner](const std::string& member) -> std::shared_ptr<ObjectStore> {
            if (member.empty()) {
                return objects(*owner);
            }
            auto choice = userObjectStore(Context::background(), member);
            return choice ? choice->store : nullptr;
        });
    if (auto loaded = app.encodes->load(); !loaded) {
        logf("encodes: {}", loaded.error().message);
    }
    if (!desktopPlayer() && encodeUploadsEnabled()) {
        const int workers = encodeWorkers();
        app.encodes->start(workers);
        logf("uploads: encoded in the background ({} at a time)", workers);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setProcessArgs(argc, argv);
    loadEnvFile(".env");
    // "store import" / "store export" as the first two arguments: move records, then exit.
    if (isStoreCommand(argc, argv)) {
        return runStoreCommand(argc, argv);
    }
    // "backup FILE" / "restore FILE": the whole data folder in one checked archive, then exit.
    if (isBackupCommand(argc, argv)) {
        return runBackupCommand(argc, argv);
    }

    auto templates = TemplateSet::load(sharePath("templates"));
    if (!templates) {
        logf("{}", templates.error().message);
        return 1;
    }
    if (!shareDir().empty()) {
        logf("templates and static files: {}", shareDir());
    }

    // With DATABASE_URL the settings files and viewing positions live in the database, so the
    // bucket saved through one process is the one every process starts with.
    std::shared_ptr<PGDatabase> pgdb;
    if (std::string url = getEnv("DATABASE_URL"); !url.empty()) {
        auto pg = retryAtStart("the database (DATABASE_URL)", [&] { return openPGDatabase(url); });
        if (!pg) {
            logf("{}", pg.error().message);
            return 1;
        }
        pgdb = *pg;
        useSharedSettings(newSettingsPG(pgdb));
        useProgressStore(newProgressPG(pgdb));
        addHealthCheck("database", [pgdb] { return pgPing(*pgdb); });
    }

    // The object store: a saved or configured bucket when one answers, else the local disk.
    auto store = NewObjectStore(Context::background());
    if (!store) {
        logf("object store: {}", store.error().message);
        return 1;
    }
    logf("object store: {}", store->label);

    // The document store and the repositories over it; sessions live in memory.
    auto db = NewJSONDB("data/store.json");
    auto app = std::make_unique<App>();  // lives until the process ends
    app->db = db;
    app->media = std::make_shared<MediaJSON>(db);
    app->users = std::make_shared<UsersJSON>(db);
    app->sessions = std::make_shared<MemorySessions>();
    app->live = db;
    app->shows = db;
    app->iptv = db;
    // Records in PostgreSQL, sessions in Redis, when those are configured.
    if (pgdb) {
        // Every process must reach every file: uploads, posters, slides and music go to a
        // bucket, never to one process's disk.
        if (store->label == kDiskLabelAtStart) {
            logf(
                "DATABASE_URL is set, so the media must be kept in a bucket every process "
                "reaches: set the S3_* settings (no bucket is set, or it did not answer)");
            return 1;
        }
        app->media = newMediaPG(pgdb);
        app->users = newUsersPG(pgdb);
        app->live = newLivePG(pgdb);
        app->shows = newShowsPG(pgdb);
        app->iptv = newIPTVPG(pgdb);
        logf(
            "records: PostgreSQL (titles, accounts, live channels, slideshows, IPTV playlists, "
            "viewing positions, settings)");
    }
    if (std::string url = getEnv("REDIS_URL"); !url.empty()) {
        auto sessions = retryAtStart("Redis (REDIS_URL)",
                                     [&] { return openRedisSessions(url, kSessionMaxAge); });
        if (!sessions) {
            logf("{}", sessions.error().message);
            return 1;
        }
        app->sessions = *sessions;
        // The sign-in throttle, the sign-up limit and used human checks count across processes.
        auto rates = openRedisRates(url);
        if (!rates) {
            logf("{}", rates.error().message);
            return 1;
        }
        signInThrottle().share(*rates);
        signupRateTable().share(*rates);
        // A connection of its own, so that a health probe never waits behind session traffic.
        if (auto address = parseRedisURL(url)) {
            auto probe = std::make_shared<RedisConnection>(*address);
            addHealthCheck("redis", [probe]() -> Status {
                auto pong = probe->command({"PING"});
                if (!pong) {
                    return fail(pong.error());
                }
                return {};
            });
        }
        logf("sessions: Redis");
        // Watch-together rooms and pairing codes reach every process.
        auto rooms = openRedisRooms(url, RoomLimits{}.idleRoomMs);
        auto pairing = openRedisPairing(url);
        if (!rooms || !pairing) {
            logf("{}", (!rooms ? rooms.error() : pairing.error()).message);
            return 1;
        }
        syncRooms().share(*rooms);
        pairingCodes().share(*pairing, *rates);
        logf("rooms and pairing codes: Redis");
    }
    app->tpl = *templates;
    applyStore(*app, store->store, store->label);

    // Roles are settled before anything is served; in operator mode this needs ADMIN_PASS
    // when the super user's account does not exist yet.
    if (auto roles = ensureSingleAdmin(*app->users); !roles) {
        logf("{}", roles.error().message);
        return 1;
    }

    // The library's known state, then the encoder uploads are handed to.
    seed(*app->media, *app->users);
    importFolder(*app->media);
    logLibrary(*app->media);
    app->encode = NewFFmpegEncoder(std::make_shared<PassthroughEncoder>(
        std::string(kSampleVideoURL), std::string(kSampleThumbURL)));
    startEncodeJobs(*app);
    startIPTV(*iptvStore(*app));  // the public playlist, then background refreshes
    // Restreams a killed run left behind end now; new ones start from the registry's own thread.
    startLiveRestreams();
    if (pgdb) {
        // One process restreams each channel; the others serve it from the bucket.
        shareLiveRestreams(*app, newRestreamLeasesPG(pgdb));
    }

    std::string port = getEnv("PORT");
    if (port.empty()) {
        port = cinemaMode() ? "8096" : "8080";
    }
    // Pause and rewind of live channels, and recordings, read through this server's own proxy.
    // With a database the schedule is shared, and one process records each recording.
    startTimeShiftAndRecordings(*app, port,
                                pgdb ? newRecordingBookPG(getEnv("DATABASE_URL")) : nullptr);

    RouteOptions options = routeOptionsFromEnv();
    auto router = std::make_shared<Router>();
    registerRoutes(*router, *app, options);
    if (options.operatorMode) {
        // Registered here rather than with the other admin routes: the archive reads the
        // database's records, whose client only the program links.
        router->handle("/admin/backup", [&app = *app](const Request& r, ResponseWriter& w) {
            handleAdminBackup(app, r, w);
        });
    }
    if (usesTVOnlyTable(options)) {
        logf("mode: Cinema TV only (Web TV)");
    }
    Handler root = withOpsRoutes(
        *app, trackHTTP([router](const Request& r, ResponseWriter& w) { router->serve(r, w); }));

    std::string banner = cinemaMode() ? "Tarvix Cinema v" : "Tarvix.TV v";
    std::printf("%s%s  http://localhost:%s\n", banner.c_str(), appVersion().c_str(), port.c_str());
    std::fflush(stdout);

    ServerOptions serverOptions;
    // HTTP_LOOPS overrides the number of event loops (by default one per usable CPU, up to 4).
    if (long long loops = 0; parseInt64(getEnv("HTTP_LOOPS"), loops) && loops > 0) {
        serverOptions.ioThreads = static_cast<int>(std::min(loops, 64LL));
    }
    // The file routes never block: they are answered on the event loop.
    serverOptions.runInline = isFileRoute;
    // Bodies within their route's limit are read on the event loops; uploads stream.
    serverOptions.bodyLimit = [router](std::string_view path) {
        return router->limitFor(cleanPath(path));
    };
    // SIGTERM, SIGINT and requestOrderlyStop() (after a self-update) stop in order.
    serverOptions.stopOnSignals = true;
    auto server = Server::listen("0.0.0.0", port, std::move(root), serverOptions);
    if (!server) {
        logf("{}", server.error().message);
        return 1;
    }
    if (auto served = (*server)->serve(); !served) {
        logf("{}", served.error().message);
        return 1;
    }
    // Requests in flight have finished or had their grace period. Encodes under way end first,
    // so that their jobs are saved as waiting rather than failed; other child processes and the
    // like end in the stop hooks.
    stopTimeShiftAndRecordings(*app);
    if (app->encodes) {
        app->encodes->stop();
    }
    runStopHooks();
    std::fflush(stdout);
    std::fflush(stderr);
    if ((*server)->requestsInFlight() > 0) {
        std::_Exit(0);  // handlers still blocked would keep the server from being freed
    }
    return 0;
}
