// A JSON-store site for the backup tests: records written by the program's own first start,
// viewing positions, settings files with their modes, media and slides, and the files a backup
// leaves out (request-time temporary files, restream output).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "library/progress.h"
#include "support/file_tree.h"
#include "support/scale_services.h"
#include "support/test_server.h"

// The program run to its end in dir with extra settings.
inline ToolRun runTarvix(const std::vector<std::string>& args, const std::string& dir,
                         const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {TARVIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, env, dir);
}

// Makes the site in `dir` (its data/ folder); false when the program did not start.
inline bool makeBackupSite(const std::string& dir) {
    namespace fs = std::filesystem;
    ServerSetup setup;
    setup.env = {{"OPERATOR", "1"}, {"ADMIN_USER", "chief"}, {"ADMIN_PASS", "pw-chief"}};
    TestServer server(setup);
    if (!server.start()) {
        ADD_FAILURE() << server.stderrText();
        return false;
    }
    server.stop();
    fs::create_directories(dir);
    fs::copy(server.dir() + "/data", dir + "/data", fs::copy_options::recursive);
    const std::string data = dir + "/data/";
    // Newest first, as the program keeps them.
    writeFileWithMode(
        data + "progress.json",
        encodeProgress({{"chief", {{"v2", 31.25, 600, 1700000300}, {"v1", 12.5, 0, 1700000100}}}}));
    writeFileWithMode(data + "storage.json", R"({"kind":"disk"})", 0600);
    writeFileWithMode(data + "user-s3.json", R"({"chief":{"secret":"s3-secret-é"}})", 0600);
    writeFileWithMode(data + "site-look.json", R"({"accent":"#123456"})");
    std::string video(300000, '\0');
    for (size_t i = 0; i < video.size(); ++i) {
        video[i] = static_cast<char>((i * 7919) % 251);
    }
    writeFileWithMode(data + "uploads/chief/v1.mp4", video);
    writeFileWithMode(data + "uploads/slides/s1/1.jpg", "\xff\xd8\xff\xe0 picture");
    writeFileWithMode(data + "encoded/v1/poster.jpg", "\xff\xd8 poster");
    writeFileWithMode(data + "tmp/upload-123", "half a request");
    writeFileWithMode(data + "live/ch1/seg1.ts", "restream output");
    return fs::exists(data + "store.json");
}

// What a backup of the site's data folder holds, by fileTree().
inline std::map<std::string, std::string> backedUpTree(const std::string& dataDir, bool media) {
    auto t = fileTree(dataDir);
    std::erase_if(t, [&](const auto& kv) {
        const std::string& p = kv.first;
        return p.starts_with("tmp/") || p.starts_with("live/") ||
               (!media && (p.starts_with("uploads/") || p.starts_with("encoded/")));
    });
    return t;
}
