// Tarvix: the process entry. Wiring only; each step lives with its subsystem.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "accounts/roles.h"
#include "admin/ops.h"
#include "app/app.h"
#include "app/env_file.h"
#include "app/modes.h"
#include "common/log.h"
#include "common/stop_hooks.h"
#include "common/strings.h"
#include "epg/startup.h"
#include "http/conn/server.h"
#include "http/router.h"
#include "insights/traffic.h"
#include "library/seed.h"
#include "live/restream.h"
#include "media/encoder.h"
#include "server/routes.h"
#include "storage/object_store.h"
#include "store/document_store.h"
#include "store/repositories.h"
#include "web/templates.h"

int main(int argc, char** argv) {
    setProcessArgs(argc, argv);
    loadEnvFile(".env");

    auto templates = TemplateSet::load("templates");
    if (!templates) {
        logf("{}", templates.error().message);
        return 1;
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
    app->encode = NewFFmpegEncoder(std::make_shared<PassthroughEncoder>(
        std::string(kSampleVideoURL), std::string(kSampleThumbURL)));
    startIPTV(*db);  // the public playlist, then background refreshes
    // Restreams a killed run left behind end now; new ones start from the registry's own thread.
    startLiveRestreams();

    RouteOptions options = routeOptionsFromEnv();
    auto router = std::make_shared<Router>();
    registerRoutes(*router, *app, options);
    if (usesTVOnlyTable(options)) {
        logf("mode: Cinema TV only (Web TV)");
    }
    Handler root = withOpsRoutes(
        *app, trackHTTP([router](const Request& r, ResponseWriter& w) { router->serve(r, w); }));

    std::string port = getEnv("PORT");
    if (port.empty()) {
        port = cinemaMode() ? "8096" : "8080";
    }
    std::string banner = cinemaMode() ? "Tarvix Cinema v" : "Tarvix.TV v";
    std::printf("%s%s  http://localhost:%s\n", banner.c_str(), appVersion().c_str(), port.c_str());
    std::fflush(stdout);

    ServerOptions serverOptions;
    // The file routes never block: they are answered on the event loop.
    serverOptions.runInline = isFileRoute;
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
    // Requests in flight have finished or had their grace period; child
    // processes and the like end in the stop hooks.
    runStopHooks();
    std::fflush(stdout);
    std::fflush(stderr);
    if ((*server)->requestsInFlight() > 0) {
        std::_Exit(0);  // handlers still blocked would keep the server from being freed
    }
    return 0;
}
