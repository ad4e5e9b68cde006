// The stream proxy and the guide endpoint through the real server, and real players through
// the proxy: HLS written by ffmpeg (fragmented MP4, AES-128 with a relative and an absolute key
// address, byte ranges of one file, a master playlist with an audio rendition), served by a
// loopback origin and decoded by ffprobe both straight from the origin and through the running
// server: the same streams, frame for frame.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/child_process.h"
#include "common/strings.h"
#include "http/sniff.h"
#include "support/loopback_origin.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

// Puts the sync byte 0x47 at the start of each 188-byte packet and fills the rest from the
// position, so 1 gives 13 and 20 gives 260 - 256 = 4. It only resembles a transport stream: enough
// for relaying and comparing bytes, not for decoding.
std::string tsBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = (i % 188 == 0) ? '\x47' : static_cast<char>(i * 13);
    }
    return s;
}

// The server, with loopback upstreams allowed.
ServerSetup allowingLoopbackUpstreams() {
    ServerSetup s;
    s.env["TARVIX_ALLOW_PRIVATE_UPSTREAMS"] = "127.0.0.1";
    return s;
}

// The tests share one server, but each starts its own origin.
class IPTVServer : public ServerSuite<IPTVServer> {
public:
    static ServerSetup setup() { return allowingLoopbackUpstreams(); }

protected:
    // The proxy's target for an upstream address, escaped so that the whole address stays one
    // query value.
    static std::string stream(const std::string& url) {
        return "/iptv/stream?u=" + queryEscape(url);
    }
};

TEST_F(IPTVServer, RelaysAndRewrites) {
    const std::string ts = tsBytes(3 << 20);
    // Captures `ts` by reference. The origin is declared after it and so is destroyed first,
    // before the bytes it serves.
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        if (target == "/live/master.m3u8") {
            return LoopbackOrigin::answer(200,
                                          "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv/a.m3u8\n");
        }
        return LoopbackOrigin::answer(200, ts, "Content-Type: video/mp2t\r\n");
    });
    auto relay = server().get(stream(origin.url("/ch.ts")));
    EXPECT_EQ(relay.status, 200);
    EXPECT_EQ(relay.headers.get("Content-Type"), "video/mp2t");
    EXPECT_EQ(relay.headers.get("Transfer-Encoding"), "chunked");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 3 MiB of binary data.
    EXPECT_TRUE(relay.body == ts) << relay.body.size();

    auto list = server().get(stream(origin.url("/live/master.m3u8")));
    EXPECT_EQ(list.status, 200);
    // "v/a.m3u8" is resolved against the playlist's own address, giving /live/v/a.m3u8, and then
    // wrapped as a proxy address. The rewritten text ends with one line break more than the
    // original.
    EXPECT_EQ(list.body, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/iptv/stream?u=" +
                             queryEscape(origin.url("/live/v/a.m3u8")) + "\n\n");
    EXPECT_EQ(server().get(stream("http://localhost:1/x")).status, 400);
    EXPECT_EQ(server().get("/iptv/epg.json?ch=nope").status, 404);
}

// A viewer who stops reading holds only its own relay: others are served meanwhile.
TEST_F(IPTVServer, StalledViewerStallsNobodyElse) {
    // 64 MiB is far more than the socket buffers along the way take in, so the relay can't finish
    // while its viewer isn't reading.
    const std::string big = tsBytes(64 << 20);
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        if (target == "/small.ts") {
            return LoopbackOrigin::answer(200, big.substr(0, 188 * 10));
        }
        return LoopbackOrigin::answer(200, big);
    });
    // A raw socket, because the test has to stop in the middle of the answer and keep the
    // connection open.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Set before connecting, since TCP settles its window scaling during the handshake. A small
    // buffer makes the relay stall sooner.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET " + stream(origin.url("/big.ts")) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // would end the test program.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char first[1024];
    ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);  // the relay has started; never read again
    // The stalled connection is still open during all three requests and is closed only after
    // them.
    for (int i = 0; i < 3; ++i) {
        auto other = server().get(stream(origin.url("/small.ts")));
        EXPECT_EQ(other.status, 200);
        EXPECT_EQ(other.body.size(), 1880u);
    }
    ::close(fd);
}

// What a program writes to its standard output, and how it ended.
struct Ran {
    // Stays -1 when the pipe or the program could not be started, so callers see a failure.
    int status = -1;
    std::string out;
};

// Reads the output to its end before waiting for the program. Waiting first could hang, as a child
// that fills the pipe blocks until someone reads.
Ran run(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    ChildCommand c;
    c.args = args;
    c.out = fds[1];
    // The parent's copy of the write end is closed right after this. While it stayed open, the
    // read loop below would never see the end of the output.
    auto child = ChildProcess::start(c);
    ::close(fds[1]);
    Ran r;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        r.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (child) {
        r.status = (*child)->wait();
    }
    return r;
}

// The origin's answer for a file under `root`: the whole file, a byte range of it, or 404.
std::string fileAnswer(const std::string& root, const std::string& target,
                       const std::string& head) {
    // The query is dropped, as files are looked up by path alone.
    std::string path = target.substr(0, target.find('?'));
    // Keeps requests below `root`. It is a plain text check, so a file name with two dots in a row
    // is refused as well.
    if (path.find("..") != std::string::npos) {
        return LoopbackOrigin::answer(400, "");
    }
    std::ifstream in(root + path, std::ios::binary);
    if (!in) {
        return LoopbackOrigin::answer(404, "<html><body>no such file</body></html>",
                                      "Content-Type: text/html\r\n");
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string type = mimeTypeByExtension(std::filesystem::path(path).extension().string());
    std::string extra = type.empty() ? "" : "Content-Type: " + type + "\r\n";
    extra += "Accept-Ranges: bytes\r\n";
    // Needs a first byte number, so "bytes=-500" doesn't match and gets the whole file with 200.
    // The leading line break ties the match to the start of a header line.
    static const std::regex range(R"(\r\nrange:\s*bytes=(\d+)-(\d*))", std::regex::icase);
    std::smatch m;
    if (!std::regex_search(head, m, range)) {
        return LoopbackOrigin::answer(200, body, extra);
    }
    size_t from = std::stoul(m[1].str());
    // An open end such as "bytes=0-" means up to the last byte. For an empty file the subtraction
    // wraps around, but the next check then answers 416 because `from` can't be below a size of 0.
    size_t to = m[2].length() ? std::stoul(m[2].str()) : body.size() - 1;
    if (from >= body.size() || to < from) {
        return LoopbackOrigin::answer(416, "");
    }
    // For a file of 1000 bytes, "bytes=900-2000" becomes 900-999. Both ends are inclusive, so 999
    // - 900 + 1 = 100 bytes are sent.
    to = std::min(to, body.size() - 1);
    extra += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
             std::to_string(body.size()) + "\r\n";
    return LoopbackOrigin::answer(206, body.substr(from, to - from + 1), extra);
}

// Every stream of what ffprobe decodes at the address: "video,75\naudio,130\n".
std::string decodedFrames(const std::string& url) {
    // -count_frames makes ffprobe decode the whole stream and not trust the container's figures.
    // On failure the text returned can't be taken for a frame count.
    Ran r = run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                 "stream=codec_type,nb_read_frames", "-of", "csv=p=0", url});
    return r.status == 0 ? r.out : "ffprobe failed (" + std::to_string(r.status) + ")";
}

// The media are encoded once for the suite and only read by the tests.
class IPTVPlayers : public ServerSuite<IPTVPlayers> {
public:
    static ServerSetup setup() { return allowingLoopbackUpstreams(); }

protected:
    // The order matters: the origin serves the directory, and the media can be made only once the
    // origin has an address, because one playlist names its key by it.
    static void SetUpTestSuite() {
        ServerSuite::SetUpTestSuite();
        media_ = new TempDir();
        const std::string root = media_->path();
        origin_ = new LoopbackOrigin([root](const std::string& target, const std::string& head) {
            return fileAnswer(root, target, head);
        });
        // A failure is kept as text and not reported here; each test that needs the files asserts
        // that it is empty.
        made_ = makeMedia(root, origin_->url("/aes/enc.key"));
    }
    // The origin goes before the directory it reads from.
    static void TearDownTestSuite() {
        delete origin_;
        delete media_;
        ServerSuite::TearDownTestSuite();
    }

    // Three seconds of 25 frames and a tone, as each kind of HLS. "" when all were written.
    static std::string makeMedia(const std::string& root, const std::string& absoluteKey) {
        for (const char* dir : {"fmp4", "aes", "br", "av"}) {
            std::filesystem::create_directories(root + "/" + dir);
        }
        // A key of binary bytes that a URL parser would take for a relative address.
        std::ofstream(root + "/aes/enc.key", std::ios::binary)
            << "\xd2\x6b\x7e\xa7\x3c\xe1\x55\x99\x8f\xc4\x40\x9a\x33\xf0\xb7\x5e";
        // ffmpeg's key info format: the first line is the address written into the playlist, the
        // second the file from which ffmpeg itself reads the key.
        std::ofstream(root + "/aes/keyinfo") << "enc.key\n" << root << "/aes/enc.key\n";
        // Arguments common to all outputs. A key frame every 25 frames at 25 frames a second lets
        // segments be cut at exactly one second, and three seconds give the 75 frames the test
        // looks for.
        const std::vector<std::string> input = {"ffmpeg",
                                                "-hide_banner",
                                                "-loglevel",
                                                "error",
                                                "-nostdin",
                                                "-y",
                                                "-f",
                                                "lavfi",
                                                "-i",
                                                "testsrc=size=160x120:rate=25:duration=3",
                                                "-f",
                                                "lavfi",
                                                "-i",
                                                "sine=frequency=440:sample_rate=44100:duration=3",
                                                "-map",
                                                "0:v",
                                                "-map",
                                                "1:a",
                                                "-c:v",
                                                "libx264",
                                                "-preset",
                                                "ultrafast",
                                                "-g",
                                                "25",
                                                "-pix_fmt",
                                                "yuv420p",
                                                "-c:a",
                                                "aac",
                                                "-b:a",
                                                "64k",
                                                "-f",
                                                "hls",
                                                "-hls_time",
                                                "1",
                                                "-hls_playlist_type",
                                                "vod"};
        // What each kind adds; the playlist's path comes last, where ffmpeg expects its output and
        // the error message below finds it. In the last row video is variant 0 and audio variant
        // 1, so %v makes stream_1.m3u8 the audio rendition.
        const std::vector<std::vector<std::string>> outputs = {
            {"-hls_segment_type", "fmp4", root + "/fmp4/index.m3u8"},
            {"-hls_key_info_file", root + "/aes/keyinfo", root + "/aes/index.m3u8"},
            {"-hls_flags", "single_file", root + "/br/index.m3u8"},
            {"-master_pl_name", "master.m3u8", "-var_stream_map", "v:0,agroup:aud a:0,agroup:aud",
             root + "/av/stream_%v.m3u8"},
        };
        for (const auto& out : outputs) {
            std::vector<std::string> args = input;
            args.insert(args.end(), out.begin(), out.end());
            if (run(args).status != 0) {
                return "ffmpeg failed for " + out.back();
            }
        }
        // The same encrypted stream with its key named by an absolute address.
        std::string playlist = readFile(root + "/aes/index.m3u8");
        std::string absolute = std::regex_replace(playlist, std::regex("URI=\"enc.key\""),
                                                  "URI=\"" + absoluteKey + "\"");
        // If nothing was replaced, the two encrypted playlists would be identical and the absolute
        // address would go untested without notice.
        if (absolute == playlist) {
            return "no relative key address in " + playlist;
        }
        std::ofstream(root + "/aes/absolute.m3u8") << absolute;
        return "";
    }

    static std::string direct(const std::string& path) { return origin_->url(path); }
    // A full address, since ffprobe runs as a separate program and needs the host and port too.
    static std::string proxied(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port()) +
               "/iptv/stream?u=" + queryEscape(origin_->url(path));
    }

    static inline TempDir* media_ = nullptr;
    static inline LoopbackOrigin* origin_ = nullptr;
    static inline std::string made_;
};

TEST_F(IPTVPlayers, EveryKindOfHLSDecodesTheSameThroughTheProxy) {
    ASSERT_EQ(made_, "");
    for (const char* path : {"/fmp4/index.m3u8", "/aes/index.m3u8", "/aes/absolute.m3u8",
                             "/br/index.m3u8", "/av/master.m3u8"}) {
        const std::string want = decodedFrames(direct(path));
        // Checked before comparing, because two failed runs could give the same error text and
        // pass as equal.
        ASSERT_NE(want.find("video,75"), std::string::npos) << path << ": " << want;
        EXPECT_EQ(decodedFrames(proxied(path)), want) << path;
    }
    // The master names its audio rendition, the encrypted playlists their key, through the
    // proxy; the key itself comes back byte for byte.
    auto master = server().get("/iptv/stream?u=" + queryEscape(direct("/av/master.m3u8")));
    EXPECT_NE(master.body.find("URI=\"/iptv/stream?u=" + queryEscape(direct("/av/stream_1.m3u8"))),
              std::string::npos)
        << master.body;
    // Both spellings of the key must end up as the same proxied address, the relative one after
    // being resolved against /aes/.
    for (const char* path : {"/aes/index.m3u8", "/aes/absolute.m3u8"}) {
        auto list = server().get("/iptv/stream?u=" + queryEscape(direct(path)));
        EXPECT_NE(list.body.find("URI=\"/iptv/stream?u=" + queryEscape(direct("/aes/enc.key"))),
                  std::string::npos)
            << list.body;
    }
    auto key = server().get("/iptv/stream?u=" + queryEscape(direct("/aes/enc.key")));
    EXPECT_EQ(key.status, 200);
    // The key is raw binary, so any treatment as text or as a playlist would show here.
    EXPECT_TRUE(key.body == readFile(media_->file("aes/enc.key"))) << key.body.size();
    EXPECT_EQ(key.headers.get("Content-Type"), "application/octet-stream");
}

// A HEAD of a file tells the length its GET sends; a missing file is a failure.
TEST_F(IPTVPlayers, HeadAndFailuresOfFiles) {
    ASSERT_EQ(made_, "");
    const std::string segment = readFile(media_->file("fmp4/index1.m4s"));
    ASSERT_FALSE(segment.empty());
    const std::string target = "/iptv/stream?u=" + queryEscape(direct("/fmp4/index1.m4s"));
    // The length comes from the file on disk, so the HEAD answer is checked against what the GET
    // below really delivers.
    auto head = httpGet(port(), target, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(segment.size()));
    EXPECT_EQ(head.headers.get("Content-Type"), "video/iso.segment");
    auto get = server().get(target);
    EXPECT_EQ(get.status, 200);
    EXPECT_TRUE(get.body == segment) << get.body.size();
    EXPECT_EQ(get.headers.get("Content-Type"), "video/iso.segment");

    auto missing = server().get("/iptv/stream?u=" + queryEscape(direct("/fmp4/none.m4s")));
    EXPECT_EQ(missing.status, 404);
    // The origin sends its 404 with an HTML page; the proxy passes on the status but not that
    // content type.
    EXPECT_EQ(missing.headers.get("Content-Type"), "application/octet-stream");
}

// Whether something listens on the loopback TCP port (IPv4), without connecting to it.
bool listening(int port) {
    char local[16];
    // The table shows ports as four upper-case hex digits after the address: 8080 is looked for as
    // ":1F90 ".
    std::snprintf(local, sizeof local, ":%04X ", port);
    std::ifstream tcp("/proc/net/tcp");
    for (std::string line; std::getline(tcp, line);) {
        // 0A is the state code for a listening socket. Without it, an ordinary connection using
        // the same port would count too.
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Real players ask for "bytes=0-" on a live stream: four of them share one upstream. The
// origin is ffmpeg serving a live transport stream to one client at most, so a second upstream
// connection would find nobody to answer it.
TEST_F(IPTVPlayers, FourPlayersOfALiveChannelShareOneUpstream) {
    const int live = freePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(live) + "/live.ts";
    ChildCommand c;
    // -re sends the pictures at their natural speed, as a live channel would, and the source has
    // no duration, so it doesn't end while the players run. -listen 1 makes ffmpeg the HTTP
    // server, for one client.
    c.args = {"ffmpeg",    "-hide_banner",
              "-loglevel", "error",
              "-nostdin",  "-re",
              "-f",        "lavfi",
              "-i",        "testsrc=size=160x120:rate=25",
              "-c:v",      "libx264",
              "-preset",   "ultrafast",
              "-g",        "25",
              "-pix_fmt",  "yuv420p",
              "-f",        "mpegts",
              "-listen",   "1",
              url};
    auto origin = ChildProcess::start(c);
    ASSERT_TRUE(origin) << origin.error().message;
    // Also ends when ffmpeg exits, so a failed start leads to the assertion below and not to an
    // endless wait.
    while (!listening(live) && !(*origin)->exited()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(listening(live));
    // Sized before the threads start and not resized after. Each thread writes only its own
    // element, so no lock is needed.
    std::vector<Ran> played(4);
    std::vector<std::thread> players;
    for (size_t i = 0; i < played.size(); ++i) {
        // The index is captured by value because the loop changes it while threads are already
        // running.
        players.emplace_back([&, i] {
            // Plays two seconds, throws the pictures away and reports its progress on standard
            // output, where run() collects it.
            played[i] = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                             "http://127.0.0.1:" + std::to_string(port()) +
                                 "/iptv/stream?u=" + queryEscape(url),
                             "-t", "2", "-f", "null", "-progress", "pipe:1", "-"});
        });
    }
    // The results may be read only after all the threads have ended.
    for (auto& t : players) {
        t.join();
    }
    for (const auto& p : played) {
        EXPECT_EQ(p.status, 0);
        // Progress is reported repeatedly with a growing count, so the last entry is the final
        // one. The 6 skips "frame=", and output without any entry counts as 0 and fails.
        size_t at = p.out.rfind("frame=");
        int frames = at == std::string::npos ? 0 : std::atoi(p.out.c_str() + at + 6);
        // Two seconds at 25 frames a second are 50; the lower bound leaves room for frames lost
        // when joining a running stream.
        EXPECT_GE(frames, 40) << p.out;
    }
}

}  // namespace
