// "tarvix backup FILE" and "tarvix restore FILE": one zip archive of a copy's state under data/
// (records, viewing positions, settings documents with the members' bucket keys, and the local
// media and slides unless --no-media), with a manifest that names every file with its size,
// mode and SHA-256. A restore checks every file against the manifest before anything reaches
// the target, and puts the whole folder in place at once or not at all.
#pragma once

#include <string>

#include "common/result.h"

struct BackupOptions {
    bool media = true;     // data/uploads and data/encoded
    bool replace = false;  // write over an existing archive
};

// Writes the archive of dataDir ("data") to path, checks it by reading it back, and returns
// the number of files it holds.
[[nodiscard]] Result<size_t> writeBackup(const std::string& dataDir, const std::string& path,
                                         const BackupOptions& options = {});

// Restores the archive into dataDir. A dataDir that holds anything but request-time temporary
// files is refused unless replace is set; then it is replaced whole.
[[nodiscard]] Result<size_t> restoreBackup(const std::string& path, const std::string& dataDir,
                                           bool replace);

// Whether the first argument is "backup" or "restore".
bool isBackupCommand(int argc, char** argv);
//   backup [--no-media] [--replace] FILE    data/ into FILE
//   restore [--replace] FILE                FILE into data/ (the server stopped)
int runBackupCommand(int argc, char** argv);
