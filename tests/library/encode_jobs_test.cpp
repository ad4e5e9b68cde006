// The job file of background encodes read back at a start: jobs that were being prepared wait
// again, fields of the wrong type read as missing, and a damaged file is kept aside.
#include "library/encode_jobs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

EncodeJobs jobsIn(const std::string& file) {
    return EncodeJobs(
        nullptr, [](const std::string&) { return nullptr; }, file);
}

}  // namespace

TEST(EncodeJobsFile, ReadsBackWhatAStoppedProcessLeft) {
    TempDir dir;
    const std::string file = dir.path() + "/encodes.json";
    std::ofstream(file) << R"({"jobs":{
        "a":{"state":"preparing","source":"/media/a.mkv","queued":4},
        "b":{"state":"ready","playback":"/media/encoded/b/720.mp4","seconds":"long","queued":2},
        "c":{"state":"failed","error":7,"source":["x"]},
        "d":{"state":"exploded"},
        "e":[1,2]}})";
    EncodeJobs jobs = jobsIn(file);
    ASSERT_TRUE(jobs.load());
    auto all = jobs.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].ID, "c");  // oldest first
    EXPECT_EQ(all[0].Error, "");
    EXPECT_EQ(all[0].Source, "");
    EXPECT_EQ(all[1].ID, "b");
    EXPECT_EQ(all[1].Seconds, 0);
    EXPECT_EQ(all[1].Playback, "/media/encoded/b/720.mp4");
    EXPECT_EQ(all[2].ID, "a");
    EXPECT_EQ(all[2].State, kEncodeWaiting);
    EXPECT_EQ(all[2].Source, "/media/a.mkv");
    // The file now says so too, and a new job comes after every one read.
    EXPECT_NE(slurp(file).find("\"state\": \"waiting\""), std::string::npos) << slurp(file);
    ASSERT_TRUE(jobs.add("f", "/media/f.mp4", ""));
    EXPECT_EQ(jobs.all().back().ID, "f");
    EXPECT_FALSE(jobs.retry("f"));  // only a failed job is tried again
    ASSERT_TRUE(jobs.cancel("f"));
    EXPECT_EQ(jobs.get("f")->State, kEncodeFailed);
    ASSERT_TRUE(jobs.retry("f"));
    EXPECT_EQ(jobs.get("f")->State, kEncodeWaiting);
}

TEST(EncodeJobsFile, DamagedFileIsKeptAsideAndTheQueueStartsEmpty) {
    TempDir dir;
    const std::string file = dir.path() + "/encodes.json";
    for (const char* text : {"{\"jobs\":", "[]", "{\"jobs\":[]}", "\xff\xfe"}) {
        std::ofstream(file, std::ios::trunc) << text;
        EncodeJobs jobs = jobsIn(file);
        ASSERT_TRUE(jobs.load()) << text;
        EXPECT_TRUE(jobs.all().empty()) << text;
    }
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        aside += e.path().filename().string().find(".damaged-") != std::string::npos;
    }
    EXPECT_EQ(aside, 4u);
}
