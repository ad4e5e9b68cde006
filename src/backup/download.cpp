/*
 * Builds a fresh archive in a temporary file for each admitted request and sends it from an open
 * descriptor. The steps depend on their order: the file is opened again after writing, its name is
 * removed before any later return, and its size is taken before the headers go out. Failures up to
 * that point can still become an error status, because no response has been started.
 */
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

Status handleAdminBackup(App& app, const Request& r, ResponseWriter& w) {
    if (auto super = requireSuper(app, r); !super) {
        return fail(super.error());
    }
    if (r.method != "GET" && r.method != "HEAD") {
        w.header().set("Allow", "GET, HEAD");
        return fail(ErrorCode::MethodNotAllowed, "Method Not Allowed");
    }
    std::string path = temporaryDirectory() + "/backup-XXXXXX";
    UniqueFd made(::mkstemp(path.data()));
    if (!made.valid()) {
        return fail(ErrorCode::Unavailable, "Backup failed: no temporary file");
    }
    auto documents = siteDocumentsAt(app.settings()->start.databaseURL);
    // mkstemp has already created the file, so replace must be set or the archive would be refused
    // as existing. A failed documents lookup is carried in the same result, so both failures pass
    // the unlink below.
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
        return fail(ErrorCode::Unavailable, "Backup failed: " + why);
    }
    const std::string name =
        fmt::format("tarvix-backup-{:%Y%m%d-%H%M%S}.zip", fmt::gmtime(std::time(nullptr)));
    w.header().set("Content-Type", "application/zip");
    w.header().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    w.header().set("Content-Length", std::to_string(st.st_size));
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    // HEAD builds the archive too, since Content-Length needs its real size; only the body is left
    // out.
    if (r.method == "GET") {
        w.sendFile(archive.get(), 0, static_cast<size_t>(st.st_size));
    }
    return {};
}
