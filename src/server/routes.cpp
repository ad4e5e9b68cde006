#include "server/routes.h"

#include <sys/stat.h>

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "accounts/visibility.h"
#include "admin/dashboard.h"
#include "admin/quality.h"
#include "admin/update.h"
#include "app/app.h"
#include "app/modes.h"
#include "app/settings.h"
#include "cinema/push_cinema.h"
#include "cinema/tv.h"
#include "common/log.h"
#include "common/share_dir.h"
#include "common/strings.h"
#include "common/temp_dir.h"
#include "epg/routes.h"
#include "games/pages.h"
#include "http/fileserver.h"
#include "http/router.h"
#include "insights/playback.h"
#include "insights/vitals.h"
#include "iptv/routes.h"
#include "iptv_pages/out_pages.h"
#include "iptv_pages/pages.h"
#include "iptv_pages/recording_pages.h"
#include "library/browse.h"
#include "library/encode_status.h"
#include "library/progress.h"
#include "library/seed.h"
#include "library/tus.h"
#include "library/upload.h"
#include "live/pages.h"
#include "live/shared_restreams.h"
#include "party/rooms.h"
#include "party/sync.h"
#include "slideshows/slideshow.h"
#include "storage/storage_page.h"
#include "store/interfaces.h"
#include "web/account_pages.h"
#include "web/guide.h"
#include "web/login.h"
#include "web/robots.h"
#include "web/theme.h"
#include "web/visitor.h"

namespace {

// The beacons' bodies, refused in their own words past their bound.
constexpr BodyLimit kVitalsBody{BodyKind::JSON, VitalsLog::kMaxBody, "too large"};
constexpr BodyLimit kPlaybackBody{BodyKind::JSON, PlaybackLog::kMaxBody, "too large"};

// Whether a file route serves the site's own assets or files that members supplied (and what is
// made from them), which must never run as pages of this site.
enum class Files { Assets, Members };

Handler fileServer(const std::string& prefix, const std::string& dir, Files files) {
    ::mkdir(dir.c_str(), 0755);  // a failure shows as 404s later
    Handler serve = files == Files::Assets ? siteAssetServer(dir) : memberFileServer(dir);
    return stripPrefix(prefix, std::move(serve));
}

void fileRoute(Router& router, const std::string& prefix, const std::string& dir, Files files) {
    router.handle(prefix, fileServer(prefix, dir, files), {BodyKind::None});
}

void registerFileRoutes(Router& router, App& app) {
    ::mkdir("data", 0755);
    // Temporary files of requests live here; whatever a killed process left is removed now.
    if (auto tmp = useTemporaryDirectory("data/tmp"); !tmp) {
        logf("temporary files: {}", tmp.error().message);
    }
    fileRoute(router, "/static/", sharePath("static"), Files::Assets);
    fileRoute(router, "/media/encoded/", "data/encoded", Files::Members);
    fileRoute(router, "/media/", "data/uploads", Files::Members);
    // With several processes, a channel another one restreams is served from the bucket.
    router.handle("/livehls/", liveFiles(app, fileServer("/livehls/", "data/live", Files::Members)),
                  {BodyKind::None});
}

// The TV screens and the games, in both tables.
void registerTVRoutes(Router& router, App& app) {
    router.handle("/tv/watch/",
                  [&app](const Request& r, ResponseWriter& w) { return handleTVWatch(app, r, w); });
    for (const char* pattern : {"/tv", "/tv/"}) {
        router.handle(pattern,
                      [&app](const Request& r, ResponseWriter& w) { return handleTV(app, r, w); });
    }
    router.handle("/games",
                  [&app](const Request& r, ResponseWriter& w) { handleGames(app, r, w); });
    router.handle("/games/",
                  [&app](const Request& r, ResponseWriter& w) { handleGamePlay(app, r, w); });
}

// Shared by the registrations that pass a limit themselves and by the list in setBodyLimits, so
// both give a form route the same value.
constexpr BodyLimit kForm{BodyKind::Form};

// Sending titles to a Cinema host, and slideshows (body limits set by pattern below).
void registerCinemaPushAndShowRoutes(Router& router, App& app) {
    router.handle("/api/library", [&app](const Request& r, ResponseWriter& w) {
        return handleAPILibrary(app, r, w);
    });
    router.handle("/send-cinema", [&app](const Request& r, ResponseWriter& w) {
        return handleSendCinema(app, r, w);
    });
    router.handle("/slideshows",
                  [&app](const Request& r, ResponseWriter& w) { return handleShows(app, r, w); });
    router.handle("/slideshows/new",
                  [&app](const Request& r, ResponseWriter& w) { return handleShowNew(app, r, w); });
    router.handle("/slideshow/", [&app](const Request& r, ResponseWriter& w) {
        return handleShowWatch(app, r, w);
    });
}

// Live channels, in both tables.
void registerLiveRoutes(Router& router, App& app) {
    router.handle("/live",
                  [&app](const Request& r, ResponseWriter& w) { return handleLive(app, r, w); });
    router.handle(
        "/live/new",
        [&app](const Request& r, ResponseWriter& w) { return handleLiveNew(app, r, w); }, kForm);
    router.handle("/live/", [&app](const Request& r, ResponseWriter& w) {
        return handleLiveWatch(app, r, w);
    });
}

// Watch together: the room list in both tables, the sync transports in the full one only.
void registerPartyRoutes(Router& router, App& app, bool withSync) {
    router.handle("/party", [&app](const Request& r, ResponseWriter& w) {
        handleParty(app, *app.rooms, r, w);
    });
    if (!withSync) {
        return;
    }
    router.handle("/api/sync", [&app](const Request& r, ResponseWriter& w) {
        return handleSync(*app.rooms, r, w);
    });
    router.handle("/ws/sync",
                  [&app](const Request& r, ResponseWriter& w) { handleSyncWS(*app.rooms, r, w); });
}

void registerAccountRoutes(Router& router, App& app) {
    router.handle(
        "/login", [&app](const Request& r, ResponseWriter& w) { return handleLogin(app, r, w); },
        kForm);
    router.handle(
        "/register",
        [&app](const Request& r, ResponseWriter& w) { return handleRegister(app, r, w); }, kForm);
}

// What each route does with a body (the rest: 1 MiB, forms read). Set by pattern, so that a
// handler registered later for one of these patterns keeps its limit.
void setBodyLimits(Router& router) {
    for (const char* pattern : {"/api/sync", "/api/library"}) {
        router.setBodyLimit(pattern, {BodyKind::JSON});
    }
    // The pages' beacons: a few hundred bytes; one announced larger is refused unread.
    router.setBodyLimit("/api/vitals", kVitalsBody);
    router.setBodyLimit("/api/playback", kPlaybackBody);
    // Multipart uploads, read part by part with MultipartStream (their own limits, such as the
    // update archive's or a playlist's, sit below MAX_UPLOAD_BYTES and answer in their own words).
    for (const char* pattern :
         {"/upload", "/upload/", "/iptv/import", "/slideshows/new", "/admin/update"}) {
        router.setBodyLimit(pattern, {BodyKind::Upload});
    }
    for (const char* pattern :
         {"/login", "/register", "/logout", "/storage", "/my", "/my/publish", "/my/thumb",
          "/my/subtitles", "/admin/delete", "/admin/review", "/admin/trailers", "/admin/look",
          "/live/new", "/send-cinema", "/party", "/theme"}) {
        router.setBodyLimit(pattern, kForm);
    }
    // "/" is the home page and every path no other route takes (answered 404): none reads a body.
    for (const char* pattern : {"/", "/robots.txt", "/sitemap.xml", "/static/", "/media/encoded/",
                                "/media/", "/livehls/", "/import/"}) {
        router.setBodyLimit(pattern, {BodyKind::None});
    }
}

// Routes that take posts from anywhere. Every other route refuses a state-changing request sent
// from another site's page, since the visitor's session cookie travels with it.
void openToCrossSite(Router& router) {
    for (const char* pattern : {
             "/api/library",    // a Cinema host signing in with a password in the body, no cookie
             "/api/vitals",     // the pages' anonymous beacons
             "/api/playback",   // the players' anonymous beacons
             "/api/sync",       // room state, open to everyone in the room
             "/api/pair/wait",  // the TV's own secret in the body, no cookie
         }) {
        router.openToCrossSite(pattern);
    }
}

// Members adding titles and managing their own.
void registerUploadRoutes(Router& router, App& app) {
    router.handle("/upload",
                  [&app](const Request& r, ResponseWriter& w) { return handleUpload(app, r, w); });
    // A resumable upload's own address: where its bytes are sent and its progress asked.
    router.handle("/upload/",
                  [&app](const Request& r, ResponseWriter& w) { return handleTus(app, r, w); });
    router.handle("/my",
                  [&app](const Request& r, ResponseWriter& w) { return handleMy(app, r, w); });
    router.handle("/api/encodes", [&app](const Request& r, ResponseWriter& w) {
        return handleEncodeStatus(app, r, w);
    });
    router.handle("/my/thumb",
                  [&app](const Request& r, ResponseWriter& w) { return handleMyThumb(app, r, w); });
    router.handle("/my/subtitles", [&app](const Request& r, ResponseWriter& w) {
        return handleMySubtitles(app, r, w);
    });
    router.handle("/my/publish", [&app](const Request& r, ResponseWriter& w) {
        return handleMyPublish(app, r, w);
    });
}

// The dashboard, moderation, analytics and the Web Vitals beacon.
void registerAdminRoutes(Router& router, App& app, const RouteOptions&) {
    router.handle(
        "/api/vitals",
        [&app](const Request& r, ResponseWriter& w) { return app.vitals->handle(r, w); },
        kVitalsBody);
    router.handle("/admin",
                  [&app](const Request& r, ResponseWriter& w) { return handleAdmin(app, r, w); });
    router.handle("/admin/analytics", [&app](const Request& r, ResponseWriter& w) {
        return handleAnalytics(app, r, w);
    });
    router.handle(
        "/admin/delete",
        [&app](const Request& r, ResponseWriter& w) { return handleAdminDelete(app, r, w); },
        kForm);
    router.handle(
        "/admin/encodes",
        [&app](const Request& r, ResponseWriter& w) { return handleAdminEncodes(app, r, w); },
        kForm);
}

// Operator host only: approving members' titles.
void registerOperatorAdminRoutes(Router& router, App& app) {
    router.handle(
        "/admin/review",
        [&app](const Request& r, ResponseWriter& w) { return handleAdminReview(app, r, w); },
        kForm);
    router.handle("/admin/update", [&app](const Request& r, ResponseWriter& w) {
        return handleAdminUpdate(app, r, w);
    });
}

// Continue watching, pairing a TV with a code, the account page and the playback quality
// report. The TV-facing routes (the code screen, the TV waiting, both beacons) are in both
// tables; the rest only in the full one.
void registerViewerRoutes(Router& router, App& app, bool fullTable) {
    constexpr BodyLimit kSmallForm{BodyKind::Form, 4096};
    router.handle(
        "/api/progress",
        [&app](const Request& r, ResponseWriter& w) { return handleProgress(app, r, w); },
        kSmallForm);
    router.handle(
        "/api/playback",
        [&app](const Request& r, ResponseWriter& w) { return app.playback->handle(r, w); },
        kPlaybackBody);
    router.handle("/tv/pair",
                  [&app](const Request& r, ResponseWriter& w) { return handleTVPair(app, r, w); });
    router.handle(
        "/api/pair/wait",
        [&app](const Request& r, ResponseWriter& w) { return handlePairWait(app, r, w); },
        kSmallForm);
    if (!fullTable) {
        return;
    }
    router.handle(
        "/pair", [&app](const Request& r, ResponseWriter& w) { return handlePair(app, r, w); },
        kForm);
    router.handle(
        "/account",
        [&app](const Request& r, ResponseWriter& w) { return handleAccount(app, r, w); }, kForm);
    router.handle("/admin/quality", [&app](const Request& r, ResponseWriter& w) {
        return handleAdminQuality(app, r, w);
    });
}

void registerFullTable(Router& router, App& app, const RouteOptions& options) {
    registerFileRoutes(router, app);
    if (!options.importFolder.empty()) {
        // Whatever was put in the folder, served like uploads.
        fileRoute(router, "/import/", options.importFolder, Files::Members);
    }
    router.handle("/robots.txt", handleRobots, {BodyKind::None});
    router.handle("/sitemap.xml", [&app](const Request& r, ResponseWriter& w) {
        handleSitemap(r, w, *app.media, [](const Video& v) { return videoPublic(v); });
    });
    router.handle("/theme", [](const Request& r, ResponseWriter& w) { handleTheme(r, w); });
    router.handle("/guide", [&app](const Request& r, ResponseWriter& w) {
        handleGuide(app, r, w, visitorFor(app, r));
    });
    router.handle(
        "/storage",
        [&app](const Request& r, ResponseWriter& w) { return handleStorage(app, r, w); }, kForm);
    registerCinemaPushAndShowRoutes(router, app);
    registerUploadRoutes(router, app);
    registerAdminRoutes(router, app, options);
    registerIPTVRoutes(router, app);
    registerIPTVPageRoutes(router, app);
    registerRecordingRoutes(router, app);
    registerIPTVOutRoutes(router, app);
    registerGuideRoutes(router, app);
    router.handle("/bg",
                  [&app](const Request& r, ResponseWriter& w) { return handleBgPick(app, r, w); });
    router.handle("/",
                  [&app](const Request& r, ResponseWriter& w) { return handleIndex(app, r, w); });
    router.handle("/watch/",
                  [&app](const Request& r, ResponseWriter& w) { return handleWatch(app, r, w); });
    registerTVRoutes(router, app);
    registerAccountRoutes(router, app);
    registerPartyRoutes(router, app, true);
    registerLiveRoutes(router, app);
    router.handle(
        "/logout", [&app](const Request& r, ResponseWriter& w) { return handleLogout(app, r, w); },
        kForm);
    if (options.operatorMode) {
        router.handle("/admin/look", [&app](const Request& r, ResponseWriter& w) -> Status {
            auto super = requireSuper(app, r);
            if (!super) {
                return fail(super.error());
            }
            return handleAdminLook(r, w, Visitor{*super, true, true});
        });
        router.handle("/admin/trailers", [&app](const Request& r, ResponseWriter& w) {
            return handleAdminTrailers(app, r, w);
        });
        registerOperatorAdminRoutes(router, app);
    }
    registerViewerRoutes(router, app, true);
}

void registerTVOnlyTable(Router& router, App& app) {
    registerFileRoutes(router, app);
    registerTVRoutes(router, app);
    registerIPTVRoutes(router, app);
    registerIPTVPageRoutes(router, app);
    registerRecordingRoutes(router, app);
    registerIPTVOutRoutes(router, app);
    registerGuideRoutes(router, app);
    registerAccountRoutes(router, app);
    router.handle(
        "/api/vitals",
        [&app](const Request& r, ResponseWriter& w) { return app.vitals->handle(r, w); },
        kVitalsBody);  // the pages' beacon
    registerPartyRoutes(router, app, false);
    registerViewerRoutes(router, app, false);
    registerLiveRoutes(router, app);
    router.handle("/", [](const Request& r, ResponseWriter& w) { redirect(w, r, "/tv", 303); });
}

}  // namespace

RouteOptions routeOptionsFrom(const StartSettings& start) {
    RouteOptions o;
    o.operatorMode = start.operatorOn;
    o.cinemaMode = start.cinema;
    o.tvOnly = start.tvOnly;
    o.importFolder = start.importFolder;
    return o;
}

bool isFileRoute(const App& app, std::string_view target) {
    if (liveRestreamsShared(app) && startsWith(target, "/livehls/")) {
        return false;  // may read the playlist from the bucket
    }
    for (const char* prefix : {"/static/", "/media/", "/livehls/", "/import/"}) {
        if (startsWith(target, prefix)) {
            return true;
        }
    }
    return false;
}

bool neverBlocks(const App& app, const RouteOptions& options, std::string_view target) {
    if (isFileRoute(app, target)) {
        return true;
    }
    // Polls of a room that lives in this process only: a few lookups under a lock. With the
    // rooms shared each poll asks the share, which may wait.
    std::string_view path = target.substr(0, target.find('?'));
    return path == "/api/sync" && !usesTVOnlyTable(options) && !app.rooms->shared();
}

// With both flags on, Cinema mode wins and the full table is used.
bool usesTVOnlyTable(const RouteOptions& options) { return options.tvOnly && !options.cinemaMode; }

void registerRoutes(Router& router, App& app, const RouteOptions& options) {
    if (usesTVOnlyTable(options)) {
        registerTVOnlyTable(router, app);
    } else {
        registerFullTable(router, app, options);
    }
    setBodyLimits(router);
    router.setUploadLimit([&app] { return app.settings()->maxUploadBytes; });
    openToCrossSite(router);
    // A session that cannot be looked up answers 503 on every route that may use one. The
    // routes that never block use none, and they run on the event loop, where no store may be
    // waited on.
    router.setGuard([&app, options](const Request& r, ResponseWriter& w) {
        return neverBlocks(app, options, r.path) || sessionReadable(app, r, w);
    });
}
