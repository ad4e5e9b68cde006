// Where the program looks for its templates and static files.
#include "common/share_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

// The rows follow the order of precedence: working directory, setting, folders beside the program,
// packaged folder. Each later row leaves the earlier candidates blank or without templates, so the
// answer has to come from the candidate the row names.
TEST(ShareDir, PicksTheFirstFolderWithTemplates) {
    TempDir t;
    const std::string root = t.path();
    // A package tree unpacked under root, a release folder, and a folder with nothing in it.
    for (const char* dir : {"pkg/usr/bin", "pkg/usr/share/tarvix/templates", "release/templates",
                            "empty", "checkout/templates"}) {
        // root/elsewhere is not created, so the row for the setting shows that a configured folder
        // is taken as given, without a look for templates in it.
        fs::create_directories(root + "/" + dir);
    }
    const std::string packaged = root + "/pkg/usr/share/tarvix";
    struct Case {
        const char* what;
        // An empty want stands for the working directory, both when it holds templates and when no
        // candidate does.
        std::string workingDir, setting, program, packagedDir, want;
    } cases[] = {
        {"working directory with templates", root + "/checkout", root + "/elsewhere",
         root + "/pkg/usr/bin/tarvix", packaged, ""},
        {"the setting", root + "/empty", root + "/elsewhere", root + "/pkg/usr/bin/tarvix",
         packaged, root + "/elsewhere"},
        {"beside the program: ../share/tarvix", root + "/empty", "", root + "/pkg/usr/bin/tarvix",
         root + "/empty", packaged},
        {"beside the program: its own folder", root + "/empty", "", root + "/release/tarvix",
         packaged, root + "/release"},
        {"the packaged folder", root + "/empty", "", root + "/empty/tarvix", packaged, packaged},
        {"no program path", root + "/empty", "", "", packaged, packaged},
        {"found nowhere: the working directory", root + "/empty", "", root + "/empty/tarvix",
         root + "/empty", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pickShareDir(c.workingDir, c.setting, c.program, c.packagedDir), c.want)
            << c.what;
    }
}
