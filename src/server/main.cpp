// Tarvix: the process entry. Wiring only; each step lives with its subsystem.
#include "app/app.h"
#include "app/env_file.h"
#include "app/modes.h"
#include "backup/backup.h"
#include "server/app_build.h"
#include "store/pg/store_command.h"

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
    auto app = buildApp();
    if (!app) {
        return 1;
    }
    return serveApp(*app);  // the App's services then go in reverse order of their building
}
