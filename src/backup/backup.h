// "tarvix backup FILE" and "tarvix restore FILE": one zip archive of a copy's state under data/
// (records, viewing positions, settings documents with the members' bucket keys, and the local
// media and slides unless --no-media), with a manifest that names every file with its size,
// mode and SHA-256. A restore checks every file against the manifest before anything reaches
// the target, and puts the whole folder in place at once or not at all.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/result.h"

// The files of data/ that hold the records ("store.json"), the viewing positions
// ("progress.json") and the settings documents ("storage.json", "user-s3.json",
// "site-look.json") on a copy without a database.
bool isSiteDocument(const std::string& relativePath);

// Where those documents are kept instead on a host with a database: read out as the files
// they would be, and replaced all at once from them.
class SiteDocuments {
public:
    virtual ~SiteDocuments() = default;
    virtual std::string label() const = 0;  // named in the manifest: "postgresql"
    [[nodiscard]] virtual Result<std::map<std::string, std::string>> read() = 0;
    // Whether any record is kept there now.
    [[nodiscard]] virtual Result<bool> holdsRecords() = 0;
    [[nodiscard]] virtual Status replace(const std::map<std::string, std::string>& files) = 0;
};

struct BackupOptions {
    bool media = true;     // data/uploads and data/encoded
    bool replace = false;  // write over an existing archive
};

// Writes the archive of dataDir ("data") to path, checks it by reading it back, and returns
// the number of files it holds.
// With documents, the site documents come from there rather than from dataDir.
[[nodiscard]] Result<size_t> writeBackup(const std::string& dataDir, const std::string& path,
                                         const BackupOptions& options = {},
                                         SiteDocuments* documents = nullptr);

// Restores the archive into dataDir. A dataDir that holds anything but request-time temporary
// files is refused unless replace is set; then it is replaced whole.
// With documents, the site documents go there (refused when it holds records, unless replace)
// and the other files to dataDir.
[[nodiscard]] Result<size_t> restoreBackup(const std::string& path, const std::string& dataDir,
                                           bool replace, SiteDocuments* documents = nullptr);

// The records of a host of several processes are in its database (DATABASE_URL), not in data/:
// its documents then, else (an empty URL) null.
[[nodiscard]] Result<std::unique_ptr<SiteDocuments>> siteDocumentsAt(
    const std::string& databaseURL);

// Whether the first argument is "backup" or "restore".
bool isBackupCommand(int argc, char** argv);
//   backup [--no-media] [--replace] FILE    data/ (and the DATABASE_URL database) into FILE
//   restore [--replace] FILE                FILE into data/ (and the database); server stopped
int runBackupCommand(int argc, char** argv, const std::string& databaseURL);
