// Self-update: the super user of an operator host installs a release zip (uploaded or
// downloaded) whose SHA-256 they give; the server installs it whole or not at all and exits so
// that its supervisor starts the new release.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "http/request.h"
#include "http/response.h"

struct App;

inline constexpr int64_t kMaxUpdateZip = 80LL << 20;    // archive, uploaded or downloaded
inline constexpr int64_t kMaxUpdateEntry = 40LL << 20;  // one file taken from it

// Where an update installs: the release folder (the working directory) and the folder that
// receives a copy of the TV program files.
struct UpdateTarget {
    std::string root;                       // "" for the working directory
    std::string binDir = "/usr/local/bin";  // "" for no copy
};

// Whether this copy was installed from a package (the program in /usr/bin, or the marker file
// "packaged" in its share folder): such a copy updates through the package manager only.
bool isPackagedInstall();
inline constexpr std::string_view kPackagedUpdateRefusal =
    "This copy was installed from a package: update it through the package manager";
// With DATABASE_URL several processes share the site: one of them replacing its own files would
// leave the others on the old release, against a database the new one may have migrated.
inline constexpr std::string_view kSharedUpdateRefusal =
    "This copy shares its database with other processes: update every process through its "
    "package or deployment";

// /admin/update (operator host, super user): POST "zip" or "url", and "sha256".
[[nodiscard]] Status handleAdminUpdate(App& app, const Request& r, ResponseWriter& w);

// Checks the whole archive, unpacks what a release may install into a staging folder inside the
// target and moves it into place. Returns the installed version ("unknown" without VERSION).
Result<std::string> applyUpdateZip(std::string_view bytes, const UpdateTarget& target = {});

// The path an entry installs to, relative to the release folder, after the prefix is dropped;
// "" when the rules skip it.
std::string updateEntryPath(std::string_view name, std::string_view prefix);
// The common top folder of the entry names followed by "/", or "".
std::string zipDirPrefix(const std::vector<std::string>& names);
// base joined with relative and cleaned; the error "bad path" when it leaves base.
Result<std::string> safeJoin(const std::string& base, const std::string& relative);
// Copies source to destination (mode 0755), creating its folder.
Status copyFile(const std::string& source, const std::string& destination);
// Blanks to "+", control characters removed.
std::string urlQuery(std::string_view text);
// Entry name with "\\" as "/" and one leading "./" dropped.
std::string normaliseEntryName(std::string_view name);
// Whether the path's last element names a TV program file.
bool isProgramPath(std::string_view path);
// Lower-case hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);
// Whether `given`, a hex SHA-256 as a person pastes it (either letter case, blanks around it),
// is the digest of the bytes.
bool digestMatches(std::string_view given, std::string_view bytes);
// The one restart a process does after an update: 800 ms after the first restartSoon(), the
// server stops in order (the process then exits with status 0), timed on its event loop; a
// stop that comes first drops the timer.
class Restarter {
public:
    // Starts the wait, once; later calls change nothing.
    void restartSoon();

private:
    std::atomic<bool> onItsWay_{false};
};
