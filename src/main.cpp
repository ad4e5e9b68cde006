// Tarvix: the process entry. Wiring only; each step lives with its subsystem.
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/env_file.h"
#include "app/modes.h"
#include "app/settings.h"
#include "backup/backup.h"
#include "common/share_dir.h"
#include "server/app_build.h"
#include "store/pg/store_command.h"

int main(int argc, char** argv) {
    // The settings, from the environment as the process got it and .env; .env then fills the
    // environment in for the libraries and child processes that read it themselves.
    auto liveSettings = std::make_shared<LiveSettings>(processEnvironment(), ".env",
                                                       std::vector<std::string>(argv, argv + argc));
    loadEnvFile(".env");
    const StartSettings start = liveSettings->current()->start;
    useStartSettings(start);
    chooseShareDir(start.shareDir);
    // "store import" / "store export" as the first two arguments: move records, then exit.
    if (isStoreCommand(argc, argv)) {
        return runStoreCommand(argc, argv, start.databaseURL);
    }
    // "backup FILE" / "restore FILE": the whole data folder in one checked archive, then exit.
    if (isBackupCommand(argc, argv)) {
        return runBackupCommand(argc, argv, start.databaseURL);
    }
    auto app = buildApp(std::move(liveSettings));
    if (!app) {
        return 1;
    }
    return serveApp(*app);  // the App's services then go in reverse order of their building
}
