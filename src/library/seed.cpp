/*
 * Brings the library to a known state at start and reloads the open-movie pack when an admin asks
 * for it. seed makes the demo account, clears retired ids, and then either removes the bundled
 * titles or adds the missing ones and tidies the trailers, depending on the mode. Adding, removing
 * and counting bundled titles all go by ids built from the two tables here, so the "yt-" prefix
 * has to be the same in each place. A title that cannot be changed does not stop the rest.
 */
#include "library/seed.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "accounts/passwords.h"
#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "app/app.h"
#include "app/modes.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/handler.h"
#include "store/interfaces.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// yt is the bare YouTube video id; the title's own id, its thumbnail and its link are all built
// from it. ageDays is subtracted from the current time, so a smaller number makes a newer title.
struct PackEntry {
    const char* yt;
    const char* title;
    const char* duration;
    const char* blurb;
    int ageDays;
};

// Removal and the bundled count walk this table. An entry dropped from it, or given another yt,
// leaves its stored title behind as one that is no longer recognised.
constexpr PackEntry kPack[] = {
    {"_cMxraX_5RE", "Sprite Fright (2021)", "10:30",
     "80s horror-comedy open movie from Blender Studio.", 1},
    {"UXqq0ZvbOnk", "CHARGE (2022)", "4:23", "Blender Studio open movie.", 2},
    {"WhWc3b3KhnY", "Spring (2019)", "7:45", "A shepherd and her dog in a pastoral open movie.", 3},
    {"mN0zPOpADL4", "Agent 327: Operation Barbershop", "3:52",
     "Teaser for Agent 327 \u2014 Dutch comic adventure.", 4},
    {"Y-rmzh0PI3c", "Cosmos Laundromat \u2014 First Cycle", "12:11",
     "Absurdist fantasy open movie (Project Gooseberry).", 5},
    {"u8Y6S6ev-Vg", "Cosmos Laundromat \u2014 trailer", "0:50",
     "Official trailer for the Cosmos Laundromat pilot.", 6},
    {"R6MlUcmOul8", "Tears of Steel (2012)", "12:15",
     "Live-action / VFX open movie from the Blender Institute.", 7},
    {"PVGeM40dABA", "Coffee Run (2020)", "3:05", "Blender Studio short.", 8},
    {"SkVqJ1SGeL0", "Caminandes 3: Llamigos (2016)", "2:31",
     "Llama short from the Caminandes series.", 9},
    {"l5OZu-IrXpw", "SINGULARITY", "6:31", "Painterly space-adventure open movie.", 10},
    {"Z4C82eyhwgU", "Caminandes 2: Gran Dillama", "2:27", "Second Caminandes llama short.", 11},
};

// id names both the stored title and its two files, the .jpg and .mp4 under /static/samples/, so
// all three have to change together.
struct SampleEntry {
    const char* id;
    const char* title;
    const char* category;
    const char* duration;
    std::int64_t views;
    int ageDays;
    const char* description;
};

constexpr SampleEntry kSamples[] = {
    {"sintel-trailer", "Sintel \u2014 trailer", "Trailers", "0:52", 54021, 1,
     "Trailer for Sintel (2010), an open movie by the Blender Foundation. CC BY."},
    {"elephants-dream", "Elephants Dream \u2014 teaser", "Trailers", "1:15", 88102, 2,
     "Teaser for Elephants Dream (2006), an open movie by the Blender Foundation. CC BY."},
    {"cycles-preview", "Cycles preview", "Shorts", "0:29", 4100, 3,
     "Preview of the Cycles renderer (2013) by the Blender Foundation. CC BY."},
};

// seed removes these ids on each call, so none of them can be used again for a title that is meant
// to stay.
constexpr const char* kLegacyIDs[] = {"demo",  "arraydemo", "elephants", "sintel",
                                      "tears", "forbigger", "joyrides",  "bbb"};

std::vector<Video> sampleClips() {
    const std::int64_t now = nowSeconds();
    std::vector<Video> out;
    for (const auto& s : kSamples) {
        Video v;
        v.ID = s.id;
        v.Title = s.title;
        v.Category = s.category;
        v.Duration = s.duration;
        v.Views = s.views;
        // An ageDays of 2 puts Created 172800 seconds before now. seed saves a sample only where
        // it is missing, so the stored time stays that of its first save.
        v.Created = now - s.ageDays * kDay;
        v.Channel = "Blender Foundation";
        v.Description = s.description;
        v.Thumb = std::string("/static/samples/") + s.id + ".jpg";
        v.Src = std::string("/static/samples/") + s.id + ".mp4";
        v.Shelf = "clip";
        out.push_back(std::move(v));
    }
    return out;
}

void ensureDemoAccount(UserStore& users, std::string password) {
    // An existing account is left alone, so a changed password setting has no effect on it. If
    // this read fails for another reason, create reports Conflict for an account that exists, and
    // that is not logged as a failure.
    if (users.get("demo")) {
        return;
    }
    if (password.empty()) {
        auto token = newToken();
        if (!token) {
            return;
        }
        password = *token;  // never shown: the account exists, nobody can sign in as it
        logf("accounts: the demo account has a random password; set DEMO_PASS to sign in as demo");
    }
    auto hash = hashPassword(password);
    if (!hash) {
        return;
    }
    User demo;
    demo.Username = "demo";
    demo.Name = "Demo";
    demo.Password = *hash;
    // Conflict: the account is there already.
    if (auto created = users.create(demo);
        !created && created.error().code != ErrorCode::Conflict) {
        logf("accounts: could not create the demo account: {}", created.error().message);
    }
}

// The library's start-up tidying goes on past a title it cannot change; a title that is not
// there needs no change.
void noteFailure(const Status& st, std::string_view what, const std::string& id) {
    if (!st && st.error().code != ErrorCode::NotFound) {
        logf("library: could not {} {}: {}", what, id, st.error().message);
    }
}

}  // namespace

// Title and id are searched together, so "sintel-trailer" is found by its id alone. The space
// between them keeps the end of the title and the start of the id from forming a word that is in
// neither.
bool isTrailerVideo(const Video* video) {
    if (video == nullptr) {
        return false;
    }
    const std::string text = toLower(video->Title + " " + video->ID);
    return text.find("trailer") != std::string::npos || text.find("teaser") != std::string::npos;
}

std::vector<Video> trailerPack() {
    const std::int64_t now = nowSeconds();
    std::vector<Video> out;
    for (const auto& e : kPack) {
        Video v;
        v.ID = std::string("yt-") + e.yt;
        v.Title = e.title;
        v.Duration = e.duration;
        v.Description = std::string(e.blurb) +
                        " By Blender Foundation / Blender Studio, licensed CC BY 4.0 "
                        "(credit the Blender Foundation). YouTube embed.";
        v.Channel = "Blender Studio";
        v.Views = 1000;
        v.Thumb = std::string("https://i.ytimg.com/vi/") + e.yt + "/hqdefault.jpg";
        v.Src = std::string("https://www.youtube.com/watch?v=") + e.yt;
        v.Created = now - e.ageDays * kDay;
        // Only the title decides here. "Cosmos Laundromat — trailer" goes to "Trailers" and
        // "clip", while "Agent 327: Operation Barbershop", whose blurb alone says teaser, goes to
        // "Animation" and "movie".
        const std::string lower = toLower(v.Title);
        const bool trailer =
            lower.find("trailer") != std::string::npos || lower.find("teaser") != std::string::npos;
        v.Category = trailer ? "Trailers" : "Animation";
        v.Shelf = trailer ? "clip" : "movie";
        out.push_back(std::move(v));
    }
    return out;
}

// With force the stored title is replaced whole, which undoes edits and sets Views and Created
// afresh. A failed save only lowers the count returned.
int seedTrailerPack(MediaStore& media, bool force) {
    int saved = 0;
    for (const auto& v : trailerPack()) {
        if (!force && media.get(v.ID)) {
            continue;
        }
        if (media.save(v)) {
            ++saved;
        }
    }
    return saved;
}

void tidyLibrary(MediaStore& media) {
    // seed has removed these already, but handleAdminTrailers calls this function without going
    // through seed.
    for (const char* id : {"demo", "arraydemo"}) {
        noteFailure(media.remove(id), "remove", id);
    }
    // The search index finds the titles whose text names a trailer; the library is never read
    // whole.
    for (const char* word : {"trailer", "teaser"}) {
        auto list = media.list(MediaQuery{.Search = word, .IncludePending = true});
        if (!list) {
            logf("library: trailers left as they are: {}", list.error().message);
            return;
        }
        for (auto& v : *list) {
            // The search can match other text of a title, such as its description, so
            // isTrailerVideo checks each hit again. Titles already filed are passed over, so a
            // second run, or a title found by both words, causes no further save.
            if (!isTrailerVideo(&v) || (v.Category == "Trailers" && v.Shelf != "movie")) {
                continue;
            }
            v.Category = "Trailers";
            // Only the "movie" shelf is changed; any other value, an empty one included, stays as
            // it is.
            if (v.Shelf == "movie") {
                v.Shelf = "clip";
            }
            noteFailure(media.save(v), "file as a trailer", v.ID);
        }
    }
}

void seed(MediaStore& media, UserStore& users, const std::string& demoPass) {
    // Roles were settled by ensureSingleAdmin just before, where a failure stops the start.
    ensureDemoAccount(users, demoPass);
    for (const char* id : kLegacyIDs) {
        noteFailure(media.remove(id), "remove", id);
    }
    // In this mode each call removes the samples and the pack, so a pack loaded through
    // handleAdminTrailers lasts until seed next runs. The return also skips the tidying below.
    if (desktopPlayer() || !operatorMode()) {
        for (const auto& s : kSamples) {
            noteFailure(media.remove(s.id), "remove", s.id);
        }
        for (const auto& e : kPack) {
            const std::string id = std::string("yt-") + e.yt;
            noteFailure(media.remove(id), "remove", id);
        }
        return;
    }
    for (const auto& v : sampleClips()) {
        // A title that is present keeps its edits. One that was deleted has no trace left in the
        // store, so it is added again the next time.
        auto found = media.get(v.ID);
        if (found) {
            continue;
        }
        // Added where it is missing, never over a title that could not be read.
        noteFailure(
            found.error().code == ErrorCode::NotFound ? media.save(v) : Status(fail(found.error())),
            "add", v.ID);
    }
    // Without force, pack titles that are already stored keep their edits. The tidying comes last
    // so that it also covers what was just added.
    seedTrailerPack(media, false);
    tidyLibrary(media);
}

namespace {

// Only ids are compared, so an edited title still counts as bundled.
bool isBundledExample(const std::string& id) {
    for (const auto& s : kSamples) {
        if (id == s.id) {
            return true;
        }
    }
    for (const auto& e : kPack) {
        if (id == std::string("yt-") + e.yt) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string librarySummary(const std::vector<Video>& titles) {
    if (titles.empty()) {
        return "library: empty, no titles yet (add one from the site, or set IMPORT_FOLDER to "
               "import a folder of videos)";
    }
    // Twelve titles of which three are samples read "library: 12 titles, 3 of them bundled
    // examples"; a single title loses the "s".
    std::size_t bundled = 0;
    for (const auto& v : titles) {
        bundled += isBundledExample(v.ID) ? 1 : 0;
    }
    return fmt::format("library: {} title{}, {} of them bundled examples", titles.size(),
                       titles.size() == 1 ? "" : "s", bundled);
}

void logLibrary(const MediaStore& media) {
    MediaQuery all;
    // Pending titles are counted too, so a library that holds nothing else is not reported as
    // empty. A failed read gets a line of its own for the same reason.
    all.IncludePending = true;
    auto titles = media.list(all);
    logf("{}",
         titles ? librarySummary(*titles) : "library: not readable: " + titles.error().message);
}

void importFolder(MediaStore& media, const std::string& folder) {
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    // The iterator does not go into subfolders. Taking an error code, it reports a missing or
    // unreadable folder here instead of throwing, and the start goes on.
    fs::directory_iterator it(folder, ec);
    if (ec) {
        logf("IMPORT_FOLDER: {}", ec.message());
        return;
    }
    int added = 0;
    const std::int64_t now = nowSeconds();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            logf("IMPORT_FOLDER: {}", ec.message());
            break;
        }
        std::error_code typeErr;
        if (it->is_directory(typeErr)) {
            continue;
        }
        const std::string name = it->path().filename().string();
        const std::string ext = it->path().extension().string();
        const std::string lowerExt = toLower(ext);
        if (lowerExt != ".mp4" && lowerExt != ".webm" && lowerExt != ".m4v") {
            continue;
        }
        // Only a lower-case extension is cut off: "clip.mp4" becomes "clip" with the id
        // "imp-clip", while "clip.MP4" keeps its full name and gets "imp-clip.MP4".
        const std::string baseName = ext == lowerExt ? it->path().stem().string() : name;
        Video v;
        v.ID = "imp-" + baseName;
        v.Title = baseName;
        v.Channel = "Imported";
        v.Category = "Shorts";
        v.Description = "Imported from a folder you chose (IMPORT_FOLDER).";
        // The link needs the file name with its extension, not the shortened title.
        v.Src = "/import/" + name;
        v.Created = now;
        // The id depends on the file name alone, so running this again on the same folder adds
        // only what is new and leaves edited titles as they are.
        if (media.get(v.ID)) {
            continue;
        }
        if (media.save(v)) {
            ++added;
        }
    }
    logf("IMPORT_FOLDER: added {} file(s) from {}", added, folder);
}

Status handleAdminTrailers(App& app, const Request& r, ResponseWriter& w) {
    // The role is checked before the method, so a GET from anyone else is refused as well. A super
    // user's GET changes nothing and goes back to /admin.
    if (auto super = requireSuper(app, r); !super) {
        return fail(super.error());
    }
    if (r.method != "POST") {
        redirect(w, r, "/admin", 303);
        return {};
    }
    const int n = seedTrailerPack(*app.media, true);
    tidyLibrary(*app.media);
    // After a 303 the browser fetches the page with GET, so reloading it does not load the pack
    // again. When all eleven saves succeed the text reads "Loaded 11 open movies".
    redirect(w, r, "/admin?ok=Loaded+" + std::to_string(n) + "+open+movies", 303);
    return {};
}
