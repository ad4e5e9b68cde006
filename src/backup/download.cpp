#include "backup/download.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "accounts/roles.h"
#include "app/app.h"
#include "backup/backup.h"
#include "common/log.h"
#include "common/temp_dir.h"
#include "common/unique_fd.h"
#include "http/handler.h"
#include "http/response.h"

void handleAdminBackup(App& app, const Request& r, ResponseWriter& w) {
    if (!requireSuper(app, w, r)) {
        return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
        w.header().set("Allow", "GET, HEAD");
        writeText(w, 405, "Method Not Allowed");
        return;
    }
    std::string path = temporaryDirectory() + "/backup-XXXXXX";
    UniqueFd made(::mkstemp(path.data()));
    if (!made.valid()) {
        writeText(w, 503, "Backup failed: no temporary file");
        return;
    }
    auto documents = siteDocumentsAt(app.settings()->start.databaseURL);
    auto written = documents
                       ? writeBackup("data", path, BackupOptions{.media = false, .replace = true},
                                     documents->get())
                       : Result<size_t>(fail(documents.error()));
    UniqueFd archive(written ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    ::unlink(path.c_str());  // the open descriptor keeps it readable until it is sent
    struct stat st {};
    if (!written || !archive.valid() || ::fstat(archive.get(), &st) != 0) {
        const std::string why = written ? "the archive cannot be read" : written.error().message;
        logf("admin backup: {}", why);
        writeText(w, 503, "Backup failed: " + why);
        return;
    }
    const std::string name =
        fmt::format("tarvix-backup-{:%Y%m%d-%H%M%S}.zip", fmt::gmtime(std::time(nullptr)));
    w.header().set("Content-Type", "application/zip");
    w.header().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    w.header().set("Content-Length", std::to_string(st.st_size));
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    if (r.method == "GET") {
        w.sendFile(archive.get(), 0, static_cast<size_t>(st.st_size));
    }
}
