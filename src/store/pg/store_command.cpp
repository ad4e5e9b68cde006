#include "store/pg/store_command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "common/atomic_file.h"
#include "common/strings.h"
#include "store/document_codec.h"
#include "store/pg/pg_store.h"

namespace {

constexpr const char* kDefaultPath = "data/store.json";

void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

int usage() {
    say("usage: tarvix store import [--replace] [FILE]   (FILE into DATABASE_URL)");
    say("       tarvix store export [--replace] [FILE]   (DATABASE_URL into FILE)");
    say("FILE defaults to data/store.json");
    return 2;
}

// The database at url, its schema brought up to date.
std::shared_ptr<PGDatabase> openDatabase(const std::string& url) {
    auto db = openPGDatabase(url, 1);
    if (!db) {
        say("store: " + db.error().message);
        return nullptr;
    }
    return *db;
}

int importFile(const std::string& url, const std::string& path, bool replace) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        say("store import: cannot read " + path);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto doc = decodeDocument(text.str());
    if (!doc) {
        say("store import: " + path + ": " + doc.error().message);
        return 1;
    }
    auto opened = openDatabase(url);
    if (!opened) {
        return 1;
    }
    PGDatabase& db = *opened;
    if (!replace) {
        auto has = pgHasRecords(db);
        if (!has) {
            say("store import: " + has.error().message);
            return 1;
        }
        if (*has) {
            say("store import: the database already holds records; --replace replaces them all");
            return 1;
        }
    }
    if (auto done = pgImportDocument(db, *doc); !done) {
        say("store import: " + done.error().message);
        return 1;
    }
    say("store import: " + std::to_string(doc->Users.size()) + " accounts, " +
        std::to_string(doc->Videos.size()) + " titles, " + std::to_string(doc->Live.size()) +
        " live channels, " + std::to_string(doc->Shows.size()) + " slideshows, " +
        std::to_string(doc->IPTVPlaylists ? doc->IPTVPlaylists->size() : 0) + " IPTV playlists, " +
        std::to_string(doc->IPTVChannels ? doc->IPTVChannels->size() : 0) + " IPTV channels");
    return 0;
}

int exportFile(const std::string& url, const std::string& path, bool replace) {
    std::error_code ec;
    if (!replace && std::filesystem::exists(path, ec)) {
        say("store export: " + path + " exists; --replace writes over it");
        return 1;
    }
    auto db = openDatabase(url);
    if (!db) {
        return 1;
    }
    auto doc = pgExportDocument(*db);
    if (!doc) {
        say("store export: " + doc.error().message);
        return 1;
    }
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
    }
    if (auto written = writeFileAtomic(path, encodeDocument(*doc)); !written) {
        say("store export: " + written.error().message);
        return 1;
    }
    say("store export: wrote " + path);
    return 0;
}

}  // namespace

bool isStoreCommand(int argc, char** argv) {
    return argc >= 3 && std::string_view(argv[1]) == "store" &&
           (std::string_view(argv[2]) == "import" || std::string_view(argv[2]) == "export");
}

int runStoreCommand(int argc, char** argv, const std::string& databaseURL) {
    bool replace = false;
    std::string path;
    for (int i = 3; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--replace") {
            replace = true;
        } else if (path.empty() && !arg.starts_with("-")) {
            path = arg;
        } else {
            return usage();
        }
    }
    if (path.empty()) {
        path = kDefaultPath;
    }
    const std::string& url = databaseURL;
    if (url.empty()) {
        say("store: DATABASE_URL is not set");
        return 1;
    }
    return std::string_view(argv[2]) == "import" ? importFile(url, path, replace)
                                                 : exportFile(url, path, replace);
}
