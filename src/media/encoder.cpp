/*
 * Makes browser-playable files from one source by running ffmpeg and ffprobe as child processes
 * through runTool. Encode gets a local copy, grabs a poster, encodes a 720p MP4, cuts that into
 * HLS and may add more heights under a master playlist. Once source and work folder are ready,
 * only a failed 720p encode fails the job; the other outputs are simply left out of the result.
 * Submit wraps Encode and turns to the fallback encoder on failure. Jobs share the useNVENC_ flag,
 * guarded by mu_, which a failed GPU job switches off for later ones.
 */
#include "media/encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/atomic_file.h"
#include "common/child_process.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "http/client.h"
#include "http/multipart.h"

namespace fs = std::filesystem;

// materialise spells out the same prefix and the same uploads folder itself, so a change here has
// to be made there too.
constexpr const char* kMediaPrefixForProbe = "/media/";

namespace {

std::string join(const std::string& dir, const std::string& name) {
    return (fs::path(dir) / name).string();
}

// True for regular files only, links followed. Encode relies on it to see whether a tool really
// left its output, as an exit code of 0 does not prove that.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs one tool to its end under ctx. Standard error goes to the server's own; standard output
// is discarded unless `output` is given (then it is collected, with standard error too when
// `mergeErr` is set). Succeeds only on exit code 0.
Status runTool(const Context& ctx, const std::string& bin, const std::vector<std::string>& args,
               std::string* output = nullptr, bool mergeErr = false,
               const std::function<void(std::string_view)>& onOutput = {}) {
    if (ctx.cancelled()) {
        return fail(ErrorCode::Unavailable, "cancelled");
    }
    ChildCommand command;
    command.args.push_back(bin);
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.err = STDERR_FILENO;
    // The calling thread waits for the tool, so it may end with that thread: a server killed
    // outright takes its encodes with it instead of leaving them running.
    command.deathSignal = SIGKILL;
    UniqueFd readEnd;
    UniqueFd writeEnd;
    const bool piped = output != nullptr || onOutput;
    if (piped) {
        int fds[2];
        // Close-on-exec keeps these descriptors out of other children started at the same time. A
        // stray copy of the write end would hold the pipe open and the read loop below would not
        // see its end.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return fail(ErrorCode::Internal, std::string("pipe: ") + std::strerror(errno));
        }
        readEnd = UniqueFd(fds[0]);
        writeEnd = UniqueFd(fds[1]);
        command.out = writeEnd.get();
        if (mergeErr) {
            command.err = writeEnd.get();
        }
    }
    auto child = ChildProcess::start(command);
    if (!child) {
        return tl::unexpected(child.error());
    }
    // Held in a variable so that it lasts past wait() to the end of the function.
    auto subscription = (*child)->endWith(ctx);
    if (piped) {
        // The parent's own copy of the write end has to go before reading starts: while it is
        // open, read() cannot report the end of the stream and the loop would hang after the tool
        // has exited.
        writeEnd.reset();
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            if (onOutput) {
                onOutput(std::string_view(buf, static_cast<size_t>(n)));
            }
            // Past 1 MiB the output is still read but no longer kept, because a tool facing a full
            // pipe would block. The size is tested before the append, so the text can pass the
            // limit by up to one buffer.
            if (output != nullptr && output->size() < (1 << 20)) {
                output->append(buf, static_cast<size_t>(n));
            }
        }
    }
    int code = (*child)->wait();
    // Asked before the exit code: a tool ended by the cancellation also exits with a failure, and
    // the caller should hear "cancelled" instead.
    if (ctx.cancelled()) {
        return fail(ErrorCode::Unavailable, "cancelled");
    }
    if (code != 0) {
        return fail(ErrorCode::Internal, fmt::format("{} exited with {}", bin, code));
    }
    return {};
}

// Follows ffmpeg's "-progress" report (key=value lines) and hands on the share of `total` that
// out_time has reached.
class ProgressReader {
public:
    // Keeps a reference to `report`, so the callback has to outlive the reader. runReporting meets
    // this, as it returns only after the tool has ended.
    ProgressReader(double totalSeconds, const EncodeProgress& report)
        : total_(totalSeconds), report_(report) {}
    // A chunk can end in the middle of a line. Whole lines are handled and the rest waits in
    // pending_: "out_time_us=15" followed by "00000\n" is read as 1500000.
    void operator()(std::string_view chunk) {
        pending_.append(chunk);
        size_t start = 0;
        for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
            line(std::string_view(pending_).substr(start, nl - start));
        }
        pending_.erase(0, start);
        // An unfinished line longer than this is dropped, so output without line breaks cannot
        // grow the buffer without end.
        if (pending_.size() > 4096) {
            pending_.clear();
        }
    }

private:
    void line(std::string_view l) {
        // out_time_ms is in microseconds too, in every ffmpeg that writes both.
        for (std::string_view key : {"out_time_us=", "out_time_ms="}) {
            // A total of 0 means that the duration is unknown; no share can be worked out then and
            // nothing is reported. The negated test also catches NaN.
            if (!startsWith(l, key) || !(total_ > 0) || !report_) {
                continue;
            }
            long long us = 0;
            if (parseInt64(trimSpace(l.substr(key.size())), us) && us >= 0) {
                // 1500000 microseconds of a 6-second source report 0.25. The clamp covers encodes
                // that run slightly past the probed duration.
                report_(std::clamp(static_cast<double>(us) / 1e6 / total_, 0.0, 1.0));
            }
            return;
        }
    }

    double total_;
    const EncodeProgress& report_;
    std::string pending_;
};

// The source as a local file: a disk reference, a path, or a download into a temporary file
// that is removed when the returned value goes away.
struct LocalSource {
    // For a download this is the temporary file's name, valid only while `download` lives, so the
    // whole struct has to be kept until the last tool has read the source.
    std::string path;
    TempFile download;
};

// Tries the uploads folder first, then the text as a path on disk, and downloads only http and
// https links. "/media/a.mp4" becomes "data/uploads/a.mp4", relative to the working directory; if
// that is missing, the text is still tried as an absolute path.
Result<LocalSource> materialise(const HttpClient& client, const Context& ctx,
                                const std::string& src) {
    LocalSource out;
    if (startsWith(src, "/media/")) {
        std::string local = join("data/uploads", src.substr(std::strlen("/media/")));
        if (fileExists(local)) {
            out.path = local;
            return out;
        }
    }
    if (!startsWith(src, "http://") && !startsWith(src, "https://")) {
        if (fileExists(src)) {
            out.path = src;
            return out;
        }
        return fail(ErrorCode::NotFound, "source not found: " + src);
    }
    auto file = TempFile::create("nf-src-");
    if (!file) {
        return tl::unexpected(file.error());
    }
    out.download = std::move(*file);
    ClientRequest req;
    req.url = src;
    req.ctx = ctx;
    int status = 0;
    std::string reason;
    // Starts out as success, so an answer without a body is not taken for a failed write.
    Status written;
    req.onHead = [&](const ClientResponseHead& head) {
        status = head.status;
        reason = head.reason;
        return status < 400;
    };
    req.onBody = [&](std::string_view chunk) {
        written = out.download.write(chunk);
        return written.has_value();
    };
    auto resp = client.send(req);
    // The status comes before the outcome of send(): onHead turns down answers from 400 on, and
    // the message should then name the HTTP status whatever send() returned.
    if (status >= 400) {
        return fail(ErrorCode::Unavailable, fmt::format("download {} {}", status, reason));
    }
    if (!resp) {
        return tl::unexpected(resp.error());
    }
    if (!written) {
        return tl::unexpected(written.error());
    }
    out.download.close();
    out.path = out.download.path();
    return out;
}

}  // namespace

// "-ss" stands before "-i", which makes ffmpeg seek in the input instead of decoding and
// discarding three seconds. The width is fixed at 640 and the height follows the shape, rounded to
// an even number: 1920x1080 gives 640x360.
std::vector<std::string> posterArgs(const std::string& input, const std::string& dir, bool seek) {
    std::vector<std::string> args = {"-y"};
    if (seek) {
        args.insert(args.end(), {"-ss", "3"});
    }
    args.insert(args.end(),
                {"-i", input, "-frames:v", "1", "-vf", "scale=640:-2", join(dir, "poster.jpg")});
    return args;
}

namespace {

// The audio and container arguments every 720p encode ends with: stereo AAC, the index first so
// that playback starts before the download ends.
std::vector<std::string> with720Output(std::vector<std::string> args, const std::string& dir) {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-movflags", "+faststart",
                             join(dir, "720.mp4")});
    return args;
}

}  // namespace

// First choice on a GPU. A video bitrate of 0 leaves the quality to `cq` rather than to a target
// rate. In "scale=-2:720" the -2 keeps the width even, which yuv420p needs: a 1080x1920 source
// would otherwise come out 405 wide.
std::vector<std::string> nvencArgs(const std::string& input, const std::string& dir,
                                   const std::string& preset, const std::string& cq) {
    return with720Output(
        {"-y",      "-i",   input,   "-vf",        "scale=-2:720", "-c:v",     "h264_nvenc",
         "-preset", preset, "-tune", "hq",         "-rc",          "vbr",      "-cq",
         cq,        "-b:v", "0",     "-profile:v", "high",         "-pix_fmt", "yuv420p"},
        dir);
}

// The second try of encode720, for an h264_nvenc that turns down the arguments of nvencArgs: no
// "-tune", and the fixed preset "fast" in place of the configured one.
std::vector<std::string> nvencClassicArgs(const std::string& input, const std::string& dir,
                                          const std::string& cq) {
    return with720Output(
        {"-y", "-i", input, "-vf", "scale=-2:720", "-c:v", "h264_nvenc", "-preset", "fast", "-rc",
         "vbr", "-cq:v", cq, "-profile:v", "high", "-pix_fmt", "yuv420p"},
        dir);
}

std::vector<std::string> x264Args(const std::string& input, const std::string& dir,
                                  const std::string& preset, const std::string& crf) {
    // 8-bit 4:2:0 High at level 4.1 whatever the source: a 10-bit or 4:4:4 input would
    // otherwise come out in a profile that phones, Safari and hardware decoders refuse.
    return with720Output(
        {"-y", "-i", input, "-vf", "scale=-2:720", "-c:v", "libx264", "-preset", preset, "-crf",
         crf, "-pix_fmt", "yuv420p", "-profile:v", "high", "-level:v", "4.1"},
        dir);
}

namespace {

// The HLS muxer's arguments ending every cut: six-second segments under `segments` (a pattern),
// a VOD playlist `playlist`.
std::vector<std::string> withHLSOutput(std::vector<std::string> args, const std::string& segments,
                                       const std::string& playlist) {
    args.insert(args.end(), {"-f", "hls", "-hls_time", "6", "-hls_playlist_type", "vod",
                             "-hls_segment_filename", segments, playlist});
    return args;
}

}  // namespace

// Reads the finished 720.mp4, so it can run only after encode720, and the hls folder has to exist.
// The streams are copied, not encoded again; cuts therefore fall on existing keyframes and a
// segment can last longer than six seconds.
std::vector<std::string> hlsArgs(const std::string& dir) {
    const std::string hls = join(dir, "hls");
    return withHLSOutput({"-y", "-i", join(dir, "720.mp4"), "-c", "copy"}, join(hls, "seg_%03d.ts"),
                         join(hls, "index.m3u8"));
}

namespace {

// The H.264 level a rung is encoded at: 4.1 plays everywhere up to 720p; 1080p at 60 frames needs
// 4.2.
const char* levelFor(int height) { return height > 720 ? "4.2" : "4.1"; }

// The CODECS attribute of a High-profile rung at its level, with AAC-LC audio.
std::string codecsFor(int height) {
    // The last two hex digits are the level times ten: 29 is 41 for 4.1 and 2a is 42 for 4.2. They
    // have to agree with levelFor, or the master playlist would announce another level than the
    // stream has.
    return height > 720 ? "avc1.64002a,mp4a.40.2" : "avc1.640029,mp4a.40.2";
}

// The width and height of the file's first video stream; zeros when ffprobe finds none.
std::pair<int, int> probeVideoSize(const Context& ctx, const std::string& probe,
                                   const std::string& file) {
    // The csv options leave out the section name and join the values with "x", so the text to
    // parse looks like "1280x720".
    std::string out;
    if (!runTool(ctx, probe,
                 {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                  "-of", "csv=p=0:s=x", file},
                 &out)) {
        return {0, 0};
    }
    // An MPEG-TS segment lists its stream once more under its programme: the first line.
    const std::string first(trimSpace(std::string_view(out).substr(0, out.find('\n'))));
    const auto parts = split(first, 'x');
    long long w = 0;
    long long h = 0;
    if (parts.size() < 2 || !parseInt64(trimSpace(parts[0]), w) ||
        !parseInt64(trimSpace(parts[1]), h) || w <= 0 || h <= 0) {
        return {0, 0};
    }
    return {static_cast<int>(w), static_cast<int>(h)};
}

}  // namespace

// Encodes from the source itself, not from the 720p file, so a taller rung keeps its detail. The
// height is part of every name: 1080 writes 1080.m3u8 and seg1080_000.ts onwards, apart from the
// seg_000.ts of hlsArgs in the same folder. cutLadder builds the same playlist name to find the
// result.
std::vector<std::string> ladderArgs(const std::string& input, const std::string& dir, int height,
                                    const std::string& preset, const std::string& crf) {
    const std::string h = std::to_string(height);
    const std::string hls = join(dir, "hls");
    return withHLSOutput({"-y",
                          "-i",
                          input,
                          "-vf",
                          "scale=-2:" + h,
                          "-c:v",
                          "libx264",
                          "-preset",
                          preset,
                          "-crf",
                          crf,
                          "-pix_fmt",
                          "yuv420p",
                          "-profile:v",
                          "high",
                          "-level:v",
                          levelFor(height),
                          "-c:a",
                          "aac",
                          "-b:a",
                          height < 720 ? "96k" : "128k",
                          "-ac",
                          "2"},
                         join(hls, "seg" + h + "_%03d.ts"), join(hls, h + ".m3u8"));
}

// Lists the tallest rendition first. The URIs are written as given, so they resolve against the
// folder the master playlist is stored in.
std::string masterPlaylist(std::vector<Rendition> renditions) {
    std::sort(renditions.begin(), renditions.end(),
              [](const Rendition& a, const Rendition& b) { return a.Height > b.Height; });
    std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n";
    for (const auto& r : renditions) {
        out += fmt::format(
            "#EXT-X-STREAM-INF:BANDWIDTH={},AVERAGE-BANDWIDTH={},RESOLUTION={}x{},CODECS=\"{}\"\n{}"
            "\n",
            r.Bandwidth, r.AverageBandwidth, r.Width, r.Height, r.Codecs, r.URI);
    }
    return out;
}

// Returns the peak rate, that of the most demanding single segment, and the average over all
// measured ones. Segments of 6 s with 1,500,000 bytes and 3 s with 900,000 bytes run at 2,000,000
// and 2,400,000 bits per second: the peak is 2,400,000 and the average 19,200,000 / 9, rounded up
// to 2,133,334. A segment without a known size counts in neither; with nothing measured both are
// 0.
std::pair<long long, long long> playlistRates(
    std::string_view playlist,
    const std::function<std::optional<long long>(const std::string&)>& segmentBytes) {
    double seconds = 0;
    double totalBits = 0;
    double peak = 0;
    double pending = -1;  // the EXTINF length of the segment named on the next line
    for (const std::string& raw : split(playlist, '\n')) {
        std::string_view l = trimSpace(raw);
        if (startsWith(l, "#EXTINF:")) {
            const std::string value(l.substr(8));
            char* end = nullptr;
            // strtod stops at the comma after the number, so "6.000000," reads as 6.
            pending = std::strtod(value.c_str(), &end);
            // A length past these bounds is no segment a player waits for.
            if (end == value.c_str() || !(pending >= 1e-3 && pending <= 1e6)) {
                pending = -1;
            }
            continue;
        }
        // Other tags between a length and its segment are passed over without losing the length. A
        // name with no valid length before it is not counted.
        if (l.empty() || l.front() == '#' || pending <= 0) {
            continue;
        }
        if (auto size = segmentBytes(std::string(l)); size && *size >= 0) {
            const double bits = static_cast<double>(*size) * 8;
            totalBits += bits;
            seconds += pending;
            peak = std::max(peak, bits / pending);
        }
        // One length serves one segment; otherwise a later name without its own EXTINF would be
        // counted with this one.
        pending = -1;
    }
    constexpr double kMost = 1e15;  // bits per second, far past any real rendition
    // Written as negated comparisons so that NaN is refused too. The upper bound also keeps the
    // values within what llround can return.
    if (!(seconds > 0) || !(peak <= kMost) || !(totalBits / seconds <= kMost)) {
        return {0, 0};
    }
    // Rounded up, so the declared rates are not below the measured ones.
    return {std::llround(std::ceil(peak)), std::llround(std::ceil(totalBits / seconds))};
}

// Segment names are looked up in the playlist's own folder. A playlist that cannot be opened reads
// as empty text and gives {0, 0}, which cutLadder takes as a reason to leave the rendition out.
std::pair<long long, long long> playlistBandwidth(const std::string& playlistPath) {
    std::ifstream in(playlistPath, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path dir = fs::path(playlistPath).parent_path();
    return playlistRates(text, [&](const std::string& name) -> std::optional<long long> {
        std::error_code ec;
        const auto size = fs::file_size(dir / name, ec);
        return ec ? std::nullopt : std::optional<long long>(static_cast<long long>(size));
    });
}

namespace {

// One black frame through h264_nvenc, thrown away: succeeds only where the GPU can encode.
std::vector<std::string> nvencTestArgs() {
    return {"-hide_banner",
            "-v",
            "error",
            "-f",
            "lavfi",
            "-i",
            "color=c=black:s=256x144:d=0.04",
            "-frames:v",
            "1",
            "-c:v",
            "h264_nvenc",
            "-f",
            "null",
            "-"};
}

}  // namespace

// True means GPU and false CPU. Empty or unknown text gives no choice, on which NewFFmpegEncoder
// tries out the machine itself. Case and outer spaces do not matter: " NVENC " is true.
std::optional<bool> encoderChoice(std::string_view value) {
    const std::string v = toLower(trimSpace(value));
    if (v == "cpu" || v == "x264" || v == "libx264" || v == "software") {
        return false;
    }
    if (v == "gpu" || v == "nvenc" || v == "nvidia" || v == "h264_nvenc") {
        return true;
    }
    return std::nullopt;
}

std::string lookPath(std::string_view name) { return findInPath(std::string(name)); }

namespace {

// ffprobe's values of `entries` for the file, one a line, without keys.
Status probeValues(const Context& ctx, const std::string& probe, const std::string& file,
                   const std::string& entries, std::string& out) {
    return runTool(ctx, probe,
                   {"-v", "error", "-show_entries", entries, "-of",
                    "default=noprint_wrappers=1:nokey=1", file},
                   &out);
}

}  // namespace

// Zero stands for "unknown", whether ffprobe failed or printed no usable number. Callers can go on
// with it: ProgressReader stays silent and formatDuration prints a dash.
std::chrono::duration<double> probeDuration(const Context& ctx, const std::string& probe,
                                            const std::string& file) {
    std::string out;
    if (!probeValues(ctx, probe, file, "format=duration", out)) {
        return std::chrono::duration<double>(0);
    }
    const std::string text(trimSpace(out));
    if (text.empty()) {
        return std::chrono::duration<double>(0);
    }
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    // The whole text has to be one number, so "N/A" or a number with something after it gives
    // zero.
    if (end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0) {
        return std::chrono::duration<double>(0);
    }
    return std::chrono::duration<double>(seconds);
}

// The error is kept for cancellation alone; false means that no video or audio was found or that
// ffprobe failed. The cancellation is tested first, since a stopped ffprobe fails too and a good
// file would pass for an unreadable one.
Result<bool> probeReadable(const Context& ctx, const std::string& probe, const std::string& file) {
    std::string out;
    auto ran = probeValues(ctx, probe, file, "stream=codec_type", out);
    if (ctx.cancelled()) {
        return fail(ErrorCode::Unavailable, "cancelled");
    }
    if (!ran) {
        return false;  // ffprobe could not make sense of the file
    }
    for (const auto& kind : split(out, '\n')) {
        std::string_view k = trimSpace(kind);
        if (k == "video" || k == "audio") {
            return true;
        }
    }
    return false;
}

// Maps the prefix without looking at the disk, unlike materialise. Other text, links included, is
// handed back unchanged.
std::string probeTarget(const std::string& src) {
    if (startsWith(src, kMediaPrefixForProbe)) {
        return join("data/uploads", src.substr(std::strlen(kMediaPrefixForProbe)));
    }
    return src;
}

// Rounds before splitting, so 59.6 seconds become "1:00" and not "0:60". Minutes do not roll over
// into hours: 3725 seconds give "62:05". Zero, negative and NaN lengths give the dash.
std::string formatDuration(std::chrono::duration<double> d) {
    if (!(d.count() > 0)) {
        return "\u2014";
    }
    const auto total = static_cast<long long>(std::llround(d.count()));
    return fmt::format("{}:{:02}", total / 60, total % 60);
}

// Encodes nothing and cannot fail: the source itself becomes the playback link, or FallbackURL
// when there is none.
Result<EncodeResult> PassthroughEncoder::Submit(const Context&, const EncodeJob& job) {
    EncodeResult r;
    r.PlaybackURL = job.SrcPath.empty() ? FallbackURL : job.SrcPath;
    r.ThumbURL = FallbackThumb;
    return r;
}

// Takes the lock because encode720 may clear the flag while another job is reading it.
bool FFmpegEncoder::usesNVENC() const {
    std::scoped_lock lock(mu_);
    return useNVENC_;
}

Result<EncodeResult> FFmpegEncoder::fallback(const Context& ctx, const EncodeJob& job) {
    if (Fallback) {
        return Fallback->Submit(ctx, job);
    }
    return fail(ErrorCode::Internal, "ffmpeg encode failed");
}

namespace {

// Runs one encode, telling `progress` (when there is one) how far it is through `seconds`.
Status runReporting(const Context& ctx, const std::string& bin, std::vector<std::string> args,
                    double seconds, const EncodeProgress& progress) {
    if (!progress) {
        return runTool(ctx, bin, args);
    }
    ProgressReader reader(seconds, progress);
    // Inserted ahead of the input and output arguments because these are global options. The
    // report goes to standard output, which runTool pipes to the reader, and "-nostats" silences
    // the usual status line.
    args.insert(args.begin(), {"-progress", "pipe:1", "-nostats"});
    return runTool(ctx, bin, args, nullptr, false, std::ref(reader));
}

}  // namespace

// Tries nvencArgs, then nvencClassicArgs, then x264Args. All write the same 720.mp4 with "-y", so
// a later try replaces what a failed one left behind. Without NVENC only the last one runs.
Status FFmpegEncoder::encode720(const Context& ctx, const std::string& input,
                                const std::string& dir, double seconds,
                                const EncodeProgress& progress) {
    auto run = [&](std::vector<std::string> args) {
        return runReporting(ctx, Bin, std::move(args), seconds, progress);
    };
    if (usesNVENC()) {
        if (run(nvencArgs(input, dir, NVENCPreset, CRF))) {
            return {};
        }
        if (run(nvencClassicArgs(input, dir, CRF))) {
            logf("encoder: NVENC using classic preset=fast");
            return {};
        }
        // Has to come before the flag is cleared: a cancelled encode says nothing about the GPU,
        // and without this test one cancelled job would move all later ones to the CPU.
        if (ctx.cancelled()) {
            return fail(ErrorCode::Unavailable, "cancelled");
        }
        logf("encoder: NVENC unavailable on this job, using libx264");
        // The lock ends with this block, so it is not held during the long libx264 encode below.
        std::scoped_lock lock(mu_);
        useNVENC_ = false;
    }
    return run(x264Args(input, dir, Preset, CRF));
}

// True only if master.m3u8 was written, which takes at least two measured renditions. A rung that
// fails or cannot be measured is left out; cancellation before a rung gives up the ladder.
bool FFmpegEncoder::cutLadder(const Context& ctx, const std::string& input, const std::string& dir,
                              const std::vector<int>& rungs, double seconds,
                              const std::function<EncodeProgress(int)>& step) {
    const std::string hls = join(dir, "hls");
    std::vector<Rendition> renditions;
    // Measures a finished playlist from its files. `lines` only selects the codec string; the size
    // comes from the first segment.
    auto add = [&](const std::string& uri, int lines) {
        const std::string playlist = join(hls, uri);
        const auto [peak, average] = playlistBandwidth(playlist);
        // The segments' own size: a source's odd shape is scaled to an even width.
        std::string first;
        std::ifstream in(playlist);
        for (std::string line; std::getline(in, line) && first.empty();) {
            if (!line.empty() && line.front() != '#') {
                first = join(hls, std::string(trimSpace(line)));
            }
        }
        const auto [w, h] = probeVideoSize(ctx, Probe, first);
        // Without a measured rate and size there is nothing to declare in the master playlist, so
        // the rendition is skipped.
        if (peak > 0 && w > 0) {
            renditions.push_back({uri, w, h, peak, average, codecsFor(lines)});
        }
    };
    for (int rung : rungs) {
        if (ctx.cancelled()) {
            return false;
        }
        if (!runReporting(ctx, Bin, ladderArgs(input, dir, rung, Preset, CRF), seconds,
                          step(rung))) {
            logf("encoder: the {}p rendition of {} failed; the ladder goes without it", rung,
                 input);
            continue;
        }
        add(std::to_string(rung) + ".m3u8", rung);
    }
    // index.m3u8 is the 720p cut that hlsArgs makes; without it, or without any other rung, there
    // is no ladder to describe.
    if (renditions.empty() || !fileExists(join(hls, "index.m3u8"))) {
        return false;
    }
    add("index.m3u8", 720);
    // A master playlist with a single entry would leave the player nothing to choose from.
    return renditions.size() > 1 &&
           writeFileAtomic(join(hls, "master.m3u8"), masterPlaylist(renditions)).has_value();
}

// When the fallback succeeds, its result carries the message of the failed encode in Failure, so
// the caller has something to play and still learns what went wrong.
Result<EncodeResult> FFmpegEncoder::Submit(const Context& ctx, const EncodeJob& job) {
    auto done = Encode(ctx, job);
    if (done) {
        return done;
    }
    auto passed = fallback(ctx, job);
    if (passed) {
        passed->Failure = done.error().message;
    }
    return passed;
}

Result<EncodeResult> FFmpegEncoder::Encode(const Context& ctx, const EncodeJob& job,
                                           const EncodeProgress& progress) {
    if (job.SrcPath.empty()) {
        return fail(ErrorCode::Invalid, "no source file");
    }
    if (!Downloads) {
        return fail(ErrorCode::Internal, "the encoder has no client to download sources with");
    }
    // Has to stay in scope until cutLadder is done, because each rung reads the source again.
    auto source = materialise(*Downloads, ctx, job.SrcPath);  // a download is removed with it
    if (!source) {
        return tl::unexpected(source.error());
    }
    const std::string dir = join(WorkDir, job.MediaID);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The mode given to new folders depends on the process umask; chmod sets 0755 regardless, so
    // other users can read the results.
    if (ec || ::chmod(dir.c_str(), 0755) != 0) {
        return fail(ErrorCode::Internal, "creating " + dir + ": " + ec.message());
    }
    const auto duration = probeDuration(ctx, Probe, source->path);
    // The rungs beside the 720p that the source has lines for, and the share of the work each
    // takes (by its pixels), so that the progress and the time left cover the whole job.
    std::vector<int> rungs;
    if (!job.Ladder.empty()) {
        const int height = probeVideoSize(ctx, Probe, source->path).second;
        // Rungs taller than the source are dropped, so nothing is scaled up, and 720 is left out
        // because it is always made. A ladder of 1080, 720 and 480 becomes 1080 and 480 for a
        // 1080-line source, but only 480 for a 720-line one. If the probe fails, the height is 0
        // and no rung of positive height remains.
        std::copy_if(job.Ladder.begin(), job.Ladder.end(), std::back_inserter(rungs),
                     [height](int h) { return h != 720 && h <= height; });
    }
    // At a fixed shape the pixels grow with the square of the height. With rungs 1080 and 480 the
    // total is 518400 + 1166400 + 230400 = 1915200, so the 720p step ends at about 27% and half of
    // the 1080p step brings the job to about 58%.
    const auto work = [](int lines) { return static_cast<double>(lines) * lines; };
    double total = work(720);
    for (int h : rungs) {
        total += work(h);
    }
    double before = 0;  // the work of the steps already begun
    // Each call claims the next share of the work, so it has to be called once for each encode, in
    // the order they run. A failed rung keeps its share, and the next one starts after it.
    auto step = [&](int lines) -> EncodeProgress {
        if (!progress) {
            return {};
        }
        const double base = before;
        const double part = work(lines);
        before += part;
        return
            [&progress, base, part, total](double done) { progress((base + done * part) / total); };
    };
    // ffmpeg answers a seek past the end with success and no picture: a missing file counts as
    // a failed grab, so short clips get their first frame.
    const std::string poster = join(dir, "poster.jpg");
    ::unlink(poster.c_str());
    if (!runTool(ctx, Bin, posterArgs(source->path, dir, true)) || !fileExists(poster)) {
        (void)runTool(ctx, Bin, posterArgs(source->path, dir, false));
    }
    if (auto encoded = encode720(ctx, source->path, dir, duration.count(), step(720)); !encoded) {
        return fail(encoded.error().code,
                    "the 720p encode failed (" + encoded.error().message + ")");
    }
    ::mkdir(join(dir, "hls").c_str(), 0755);
    (void)runTool(ctx, Bin, hlsArgs(dir));
    // Comes after the hlsArgs run, since cutLadder needs its index.m3u8 to list the 720p
    // rendition.
    const bool ladder =
        !rungs.empty() && cutLadder(ctx, source->path, dir, rungs, duration.count(), step);

    // Trailing slashes are dropped so that the join has exactly one: "/v/" and the id "a1" give
    // "/v/a1/720.mp4".
    std::string base = PublicBase;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    base += "/" + job.MediaID;
    EncodeResult r;
    r.PlaybackURL = base + "/720.mp4";
    // Poster and HLS links are set only for files that exist, so a step that left no file does not
    // produce a dead link.
    if (fileExists(join(dir, "poster.jpg"))) {
        r.ThumbURL = base + "/poster.jpg";
    }
    if (fileExists(join(dir, "hls/index.m3u8"))) {
        r.HLSURL = base + "/hls/index.m3u8";
    }
    if (ladder) {
        r.MasterURL = base + "/hls/master.m3u8";
    }
    r.Duration = duration;
    return r;
}

// Without ffmpeg the fallback itself is returned. Otherwise an explicit choice decides between GPU
// and CPU without any test, and only without one is ffmpeg asked for its encoders and then for a
// test frame.
std::shared_ptr<Encoder> NewFFmpegEncoder(std::shared_ptr<Encoder> fallback,
                                          std::shared_ptr<const HttpClient> downloads,
                                          const EncoderOptions& options) {
    std::string bin = lookPath("ffmpeg");
    if (bin.empty()) {
        logf("encoder: none, no ffmpeg on PATH; uploads are kept as sent.");
        return fallback;
    }
    auto enc = std::make_shared<FFmpegEncoder>();
    enc->Bin = bin;
    enc->Probe = lookPath("ffprobe");
    if (enc->Probe.empty()) {
        // Leaves a command name to run in any case. A probe that cannot start then gives its
        // "unknown" value, such as a duration of 0, and the encode goes on.
        enc->Probe = "ffprobe";
    }
    std::error_code ec;
    // A failure is not reported here; Encode creates the folder again for each job and returns the
    // error then.
    fs::create_directories(enc->WorkDir, ec);
    enc->Fallback = std::move(fallback);
    enc->Downloads = std::move(downloads);
    enc->Preset = options.preset;
    enc->CRF = options.crf;
    enc->NVENCPreset = options.nvencPreset;

    const std::optional<bool> chosen = encoderChoice(options.choice);
    if (chosen) {
        enc->useNVENC_ = *chosen;
        logf("{}", *chosen ? "encoder: NVIDIA NVENC (h264_nvenc), set by FFMPEG_ENCODER; a job "
                             "NVENC cannot run is encoded with libx264 on the CPU."
                           : "encoder: libx264 \u2014 CPU, set by FFMPEG_ENCODER.");
        return enc;
    }
    std::string out;
    const bool listed =
        runTool(Context::background(), bin, {"-hide_banner", "-encoders"}, &out, true) &&
        out.find("h264_nvenc") != std::string::npos;
    // Most ffmpeg builds list h264_nvenc whether or not the machine has an NVIDIA GPU: only an
    // encoded frame shows that the GPU and its driver are there.
    std::string testOutput;
    // The test runs only if the encoder is listed. Its output is collected but not read, which
    // keeps ffmpeg's complaints on a machine without a GPU out of the server's own error stream.
    const bool works =
        listed && runTool(Context::background(), bin, nvencTestArgs(), &testOutput, true);
    enc->useNVENC_ = works;
    if (works) {
        logf(
            "encoder: NVIDIA NVENC (h264_nvenc) \u2014 GPU, a test frame encoded; a job NVENC "
            "cannot run is encoded with libx264. Set FFMPEG_ENCODER=x264 to force CPU.");
    } else if (listed) {
        logf(
            "encoder: libx264 \u2014 CPU. ffmpeg lists h264_nvenc but a test frame did not encode "
            "(no usable NVIDIA GPU or driver).");
    } else {
        logf("encoder: libx264 \u2014 CPU. This ffmpeg has no h264_nvenc encoder.");
    }
    return enc;
}

// Gives other subsystems runTool with its cancellation and exit code rules. With a null `output`
// the tool's standard output is discarded; its standard error goes to the server's in both cases.
Status runMediaTool(const Context& ctx, const std::string& bin,
                    const std::vector<std::string>& args, std::string* output) {
    return runTool(ctx, bin, args, output);
}
