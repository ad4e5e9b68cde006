// The encoder with the real ffmpeg and ffprobe on clips made here, and with stand-in ffmpeg
// scripts on PATH for the parts no test machine has (an NVIDIA encoder that is listed but
// fails). Each test runs in a scratch working directory, as the server does.
#include "media/encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "http/client.h"
#include "support/loopback_origin.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Makes a test-pattern clip with a tone, `seconds` long, in the pixel format asked for (the
// encoder's default when "").
std::string makeClip(const std::string& dir, double seconds, const std::string& size,
                     const std::string& pixFmt = "") {
    const std::string out = dir + "/clip-" + std::to_string(static_cast<int>(seconds * 10)) + "-" +
                            size + pixFmt + ".mp4";
    const std::string d = std::to_string(seconds);
    ChildCommand command;
    command.args = {"/usr/bin/ffmpeg",
                    "-v",
                    "error",
                    "-y",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc2=size=" + size + ":rate=25:duration=" + d,
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:duration=" + d,
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-c:a",
                    "aac",
                    "-shortest"};
    if (!pixFmt.empty()) {
        command.args.insert(command.args.end(), {"-pix_fmt", pixFmt});
    }
    command.args.push_back(out);
    auto code = runChild(command);
    EXPECT_TRUE(code && *code == 0);
    return out;
}

std::string probe(const std::string& file, const std::string& entries) {
    auto dir = fs::path(file).parent_path().string();
    std::string out = dir + "/probe.txt";
    std::string cmd = "/usr/bin/ffprobe -v error " + entries + " -of default=noprint_wrappers=1 '" +
                      file + "' > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return slurp(out);
}

// A scratch working directory with its own PATH: `bin` first, where stand-in tools go.
class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        fs::current_path(dir_.path());
        fs::create_directories("bin");
        fs::create_directories("data/tmp");
        ASSERT_TRUE(useTemporaryDirectory(dir_.path() + "/data/tmp"));
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        fs::current_path(old_);
    }
    void onlyBin() { ::setenv("PATH", (dir_.path() + "/bin").c_str(), 1); }
    void binFirst() { ::setenv("PATH", (dir_.path() + "/bin:/usr/bin:/bin").c_str(), 1); }

    TempDir dir_;
    fs::path old_;
    std::string oldPath_;
};

PassthroughEncoder samples() {
    return PassthroughEncoder("/static/samples/s.mp4", "/static/samples/s.jpg");
}

std::shared_ptr<Encoder> withFallback(std::string choice = "auto") {
    EncoderOptions options;
    options.choice = std::move(choice);
    return NewFFmpegEncoder(std::make_shared<PassthroughEncoder>(samples()),
                            std::make_shared<HttpClient>(), options);
}

}  // namespace

TEST(FormatDuration, Table) {
    struct Case {
        double seconds;
        const char* want;
    } cases[] = {{0, "\u2014"},  {-3, "\u2014"},  {59.4, "0:59"},
                 {59.5, "1:00"}, {3661, "61:01"}, {4530, "75:30"}};
    for (const auto& c : cases) {
        EXPECT_EQ(formatDuration(std::chrono::duration<double>(c.seconds)), c.want) << c.seconds;
    }
}

TEST(EncoderChoice, Table) {
    EXPECT_EQ(encoderChoice(" CPU "), false);
    EXPECT_EQ(encoderChoice("x264"), false);
    EXPECT_EQ(encoderChoice("Software"), false);
    EXPECT_EQ(encoderChoice("nvidia"), true);
    EXPECT_EQ(encoderChoice("H264_NVENC"), true);
    EXPECT_EQ(encoderChoice("auto"), std::nullopt);
    EXPECT_EQ(encoderChoice(""), std::nullopt);
}

TEST(Passthrough, SourceOrSampleAlwaysWithSamplePoster) {
    auto p = samples();
    auto a = p.Submit(Context::background(), {"id", "/media/x.mp4"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->PlaybackURL, "/media/x.mp4");
    EXPECT_EQ(a->ThumbURL, "/static/samples/s.jpg");
    auto b = p.Submit(Context::background(), {"id", ""});
    EXPECT_EQ(b->PlaybackURL, "/static/samples/s.mp4");
    EXPECT_EQ(b->Duration.count(), 0);
}

TEST_F(EncoderTest, NoFFmpegGivesTheFallbackItself) {
    onlyBin();
    auto fallback = std::make_shared<PassthroughEncoder>(samples());
    EXPECT_EQ(NewFFmpegEncoder(fallback, std::make_shared<HttpClient>()), fallback);
}

// The NVENC probe: a stand-in ffmpeg that lists (or does not list) h264_nvenc and encodes (or
// fails) a test frame, and a setting that skips the probe altogether (the stand-in would fail
// the test if it were asked).
TEST_F(EncoderTest, NVENCProbeAndSetting) {
    onlyBin();
    struct Case {
        const char* listing;
        const char* setting;  // nullptr: unset
        bool want;
    } cases[] = {
        {"echo ' V....D h264_nvenc  NVIDIA NVENC H.264 encoder'", nullptr, true},
        {"echo ' V....D libx264  H.264'", nullptr, false},
        {"echo probed > probed; exit 1", " CPU ", false},
        {"echo probed > probed; exit 1", "nvenc", true},
        {"echo ' V....D h264_nvenc'; exit 1", nullptr, false},  // a failing probe
        // Listed, but the test frame fails as it does on a machine without an NVIDIA GPU.
        {"case \"$*\" in *-encoders*) echo ' V....D h264_nvenc';; *) exit 1;; esac", nullptr,
         false},
    };
    for (const auto& c : cases) {
        writeScript("bin/ffmpeg", std::string(c.listing) + "\n");
        fs::remove("probed");
        auto enc = std::dynamic_pointer_cast<FFmpegEncoder>(
            withFallback(c.setting != nullptr ? c.setting : "auto"));
        ASSERT_TRUE(enc) << c.listing;
        EXPECT_EQ(enc->usesNVENC(), c.want) << c.listing;
        EXPECT_FALSE(fs::exists("probed")) << c.listing;
        EXPECT_EQ(enc->Probe, "ffprobe");  // not on this PATH: the bare name
    }
}

// A job on which both NVENC tries fail switches the process to libx264 with the real ffmpeg;
// the next job runs only the software encode. The 2-second clip gets its poster from the
// second grab, and the outputs are what players need.
TEST_F(EncoderTest, NVENCFailureSwitchesToX264AndOutputsPlay) {
    binFirst();
    writeScript("bin/ffmpeg", "echo \"$*\" >> " + dir_.path() +
                                  "/calls.log\n"
                                  "case \"$*\" in *h264_nvenc*) exit 1;; esac\n"
                                  "exec /usr/bin/ffmpeg -v error \"$@\"\n");
    auto enc = std::dynamic_pointer_cast<FFmpegEncoder>(withFallback("nvenc"));
    ASSERT_TRUE(enc);
    const std::string clip = makeClip(dir_.path(), 2, "640x360");

    auto first = enc->Submit(Context::background(), {"abc", clip});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->PlaybackURL, "/media/encoded/abc/720.mp4");
    EXPECT_EQ(first->ThumbURL, "/media/encoded/abc/poster.jpg");
    EXPECT_NEAR(first->Duration.count(), 2.0, 0.2);
    EXPECT_FALSE(enc->usesNVENC());
    const std::string calls = slurp(dir_.path() + "/calls.log");
    EXPECT_NE(calls.find("-preset p4 -tune hq"), std::string::npos);
    EXPECT_NE(calls.find("-preset fast -rc vbr -cq:v 23"), std::string::npos);
    EXPECT_NE(calls.find("libx264 -preset veryfast -crf 23"), std::string::npos);

    const std::string out = "data/encoded/abc/720.mp4";
    const std::string streams =
        probe(out, "-show_entries stream=codec_name,height -show_entries format=format_name");
    EXPECT_NE(streams.find("codec_name=h264\nheight=720"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    const std::string mp4 = slurp(out);
    EXPECT_LT(mp4.find("moov"), mp4.find("mdat"));  // starts before it is all downloaded
    EXPECT_TRUE(fs::exists("data/encoded/abc/poster.jpg"));
    const std::string playlist = slurp("data/encoded/abc/hls/index.m3u8");
    EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos);
    EXPECT_NE(playlist.find("seg_000.ts"), std::string::npos);
    EXPECT_NE(probe("data/encoded/abc/hls/seg_000.ts", "-show_entries stream=codec_name")
                  .find("codec_name=h264"),
              std::string::npos);

    fs::remove(dir_.path() + "/calls.log");
    auto second = enc->Submit(Context::background(), {"def", clip});
    ASSERT_TRUE(second);
    const std::string calls2 = slurp(dir_.path() + "/calls.log");
    EXPECT_EQ(calls2.find("h264_nvenc"), std::string::npos) << calls2;
    EXPECT_NE(calls2.find("libx264"), std::string::npos);
}

// Sources that cannot be had end in the pass-through result; a refused download leaves no
// temporary file behind.
TEST_F(EncoderTest, MissingOrRefusedSourceGivesPassThrough) {
    auto enc = withFallback("x264");
    LoopbackOrigin origin([](const std::string&) {
        return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nnope!\n");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
    for (const std::string& src : {std::string("/media/missing.mp4"), url}) {
        auto r = enc->Submit(Context::background(), {"x", src});
        ASSERT_TRUE(r) << src;
        EXPECT_EQ(r->PlaybackURL, src);
        EXPECT_EQ(r->ThumbURL, "/static/samples/s.jpg");
        EXPECT_EQ(r->Duration.count(), 0);
    }
    EXPECT_TRUE(fs::is_empty("data/tmp"));
}

// A cancelled job (the client went away) ends its ffmpeg at once.
TEST_F(EncoderTest, CancellationEndsTheTool) {
    binFirst();
    writeScript("bin/ffmpeg", "echo $$ >> " + dir_.path() + "/pids\nexec sleep 60\n");
    writeScript("bin/ffprobe", "echo 1\n");
    auto enc = withFallback("x264");
    const std::string clip = makeClip(dir_.path(), 1, "320x180");
    Context ctx;
    std::thread canceller([&] {
        while (!fs::exists(dir_.path() + "/pids")) {
            std::this_thread::sleep_for(10ms);
        }
        ctx.cancel();
    });
    auto r = enc->Submit(ctx, {"c", clip});
    canceller.join();
    const std::string pids = slurp(dir_.path() + "/pids");
    ASSERT_FALSE(pids.empty());
    const int pid = std::stoi(pids);
    EXPECT_NE(::kill(pid, 0), 0) << "ffmpeg " << pid << " still runs";
}

// A 10-bit source comes out as 8-bit 4:2:0 H.264 High, the profile every browser plays.
TEST_F(EncoderTest, TenBitSourceBecomesWebSafeHigh) {
    auto enc = withFallback("x264");
    const std::string clip = makeClip(dir_.path(), 2, "320x240", "yuv420p10le");
    ASSERT_NE(probe(clip, "-show_entries stream=pix_fmt").find("yuv420p10le"), std::string::npos);

    auto r = enc->Submit(Context::background(), {"ten", clip});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->PlaybackURL, "/media/encoded/ten/720.mp4");
    const std::string streams =
        probe("data/encoded/ten/720.mp4", "-show_entries stream=codec_name,pix_fmt,profile,level");
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("profile=High\n"), std::string::npos) << streams;
    EXPECT_NE(streams.find("pix_fmt=yuv420p\n"), std::string::npos) << streams;
    EXPECT_NE(streams.find("level=41"), std::string::npos) << streams;
}

namespace {

// The master playlist's renditions: URI -> its STREAM-INF line.
std::map<std::string, std::string> streamsOf(const std::string& master) {
    std::map<std::string, std::string> out;
    std::istringstream in(master);
    std::string info;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#EXT-X-STREAM-INF:", 0) == 0) {
            info = line;
        } else if (!line.empty() && line[0] != '#' && !info.empty()) {
            out[line] = info;
            info.clear();
        }
    }
    return out;
}

}  // namespace

// A 1080-line source gets 1080p and 360p HLS renditions beside the 720p, each web-safe High,
// listed in a master playlist with their own size and bits per second.
TEST_F(EncoderTest, LadderOfA1080Source) {
    ::setenv("FFMPEG_ENCODER", "x264", 1);
    auto enc = std::dynamic_pointer_cast<FFmpegEncoder>(withFallback());
    ASSERT_TRUE(enc);
    const std::string clip = makeClip(dir_.path(), 1.5, "1920x1080");
    EncodeJob job{"tall", clip, {1080, 720, 360}};
    // The progress covers the ladder too: it comes near the end only once the 1080p rung is cut.
    std::vector<double> told;
    bool endBeforeLadder = false;
    auto r = enc->Encode(Context::background(), job, [&](double done) {
        if (done >= 0.99 && (told.empty() || told.back() < 0.99)) {
            endBeforeLadder = !fs::exists("data/encoded/tall/hls/1080.m3u8");
        }
        told.push_back(done);
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->PlaybackURL, "/media/encoded/tall/720.mp4");
    EXPECT_EQ(r->HLSURL, "/media/encoded/tall/hls/index.m3u8");
    EXPECT_EQ(r->MasterURL, "/media/encoded/tall/hls/master.m3u8");
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_GE(told.back(), 0.99);
    EXPECT_FALSE(endBeforeLadder);

    const std::string hls = "data/encoded/tall/hls/";
    const auto streams = streamsOf(slurp(hls + "master.m3u8"));
    ASSERT_EQ(streams.size(), 3u) << slurp(hls + "master.m3u8");
    const std::map<std::string, std::string> sizes = {
        {"1080.m3u8", "1920x1080"}, {"index.m3u8", "1280x720"}, {"360.m3u8", "640x360"}};
    for (const auto& [uri, size] : sizes) {
        SCOPED_TRACE(uri);
        ASSERT_EQ(streams.count(uri), 1u);
        const std::string& info = streams.at(uri);
        EXPECT_NE(info.find("RESOLUTION=" + size + ","), std::string::npos) << info;
        // The peak segment's rate, as the files on disk give it.
        const auto [peak, average] = playlistBandwidth(hls + uri);
        EXPECT_GT(peak, 0);
        EXPECT_NE(info.find("BANDWIDTH=" + std::to_string(peak) + ","), std::string::npos) << info;
        EXPECT_NE(info.find("AVERAGE-BANDWIDTH=" + std::to_string(average) + ","),
                  std::string::npos)
            << info;
        std::string first;
        std::istringstream in(slurp(hls + uri));
        for (std::string line; std::getline(in, line) && first.empty();) {
            first = !line.empty() && line[0] != '#' ? line : "";
        }
        const std::string s = probe(hls + first,
                                    "-select_streams v:0 -show_entries "
                                    "stream=codec_name,profile,pix_fmt,width,height");
        EXPECT_NE(s.find("profile=High\n"), std::string::npos) << s;
        EXPECT_NE(s.find("pix_fmt=yuv420p\n"), std::string::npos) << s;
        const auto x = size.find('x');
        EXPECT_NE(s.find("width=" + size.substr(0, x) + "\nheight=" + size.substr(x + 1)),
                  std::string::npos)
            << s;
    }
    // The highest first; the 720p's playlist is the one cut from its MP4 as before.
    EXPECT_LT(slurp(hls + "master.m3u8").find("1080.m3u8"),
              slurp(hls + "master.m3u8").find("index.m3u8"));

    // A smaller source gets the rungs it has lines for; one under 360 lines no ladder at all.
    struct Case {
        const char* size;
        size_t renditions;
    };
    for (const Case& c : {Case{"640x360", 2}, Case{"320x240", 0}}) {
        SCOPED_TRACE(c.size);
        const std::string id = std::string("s") + c.size;
        auto small = enc->Encode(Context::background(),
                                 EncodeJob{id, makeClip(dir_.path(), 1, c.size), {1080, 720, 360}});
        ASSERT_TRUE(small) << small.error().message;
        EXPECT_EQ(small->MasterURL.empty(), c.renditions == 0);
        EXPECT_EQ(streamsOf(slurp("data/encoded/" + id + "/hls/master.m3u8")).size(), c.renditions);
    }
}

TEST(PlaylistBandwidth, PeakAndAverageOfTheSegmentsOnDisk) {
    TempDir dir;
    std::ofstream(dir.path() + "/a.ts") << std::string(1000, 'a');
    std::ofstream(dir.path() + "/b.ts") << std::string(3000, 'b');
    struct Case {
        const char* playlist;
        long long peak;
        long long average;
    };
    const Case cases[] = {
        {"#EXTM3U\n#EXTINF:2.0,\na.ts\n#EXTINF:4,\nb.ts\n#EXT-X-ENDLIST\n", 6000, 5334},
        {"#EXTINF:1\r\na.ts\r\n", 8000, 8000},
        {"#EXTINF:2,\nmissing.ts\n#EXTINF:2,\na.ts\n", 4000, 4000},
        {"#EXTINF:0,\na.ts\n#EXTINF:-3,\nb.ts\n#EXTINF:nan,\na.ts\n", 0, 0},
        {"a.ts\nb.ts\n", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        std::ofstream(dir.path() + "/p.m3u8", std::ios::trunc) << c.playlist;
        EXPECT_EQ(playlistBandwidth(dir.path() + "/p.m3u8"), std::make_pair(c.peak, c.average))
            << c.playlist;
    }
    EXPECT_EQ(playlistBandwidth(dir.path() + "/none.m3u8"), std::make_pair(0LL, 0LL));
}
