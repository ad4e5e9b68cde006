// The encoder: turns one uploaded video into a poster, a 720p H.264/AAC MP4 that starts playing
// before it is fully downloaded, and an HLS rendition cut from that MP4, with ffmpeg and ffprobe
// run as child processes. When the tools are missing or a step fails the pass-through encoder
// answers instead, so that an upload never fails because of encoding.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/encoder_options.h"
#include "common/result.h"
#include "http/context.h"

class HttpClient;

struct EncodeJob {
    std::string MediaID;  // the title's id: the output directory's name
    std::string SrcPath;  // a "/media/" disk reference, a local path, or an http(s) URL
    // Heights of an adaptive ladder to cut beside the 720p (as in ENCODE_LADDER): each one the
    // source has lines for becomes an HLS rendition, listed with the 720p's in a master
    // playlist. Empty for the 720p alone.
    std::vector<int> Ladder{};
};

struct EncodeResult {
    std::string PlaybackURL;
    std::string ThumbURL;   // may be empty
    std::string HLSURL;     // may be empty
    std::string MasterURL;  // the adaptive ladder's master playlist, when one was cut
    std::chrono::duration<double> Duration{0};  // zero when unknown
    // Why the encode failed when the pass-through result stands in for it; "" otherwise.
    std::string Failure;
};

// The share of the job's encodes done so far, 0 to 1, as ffmpeg reports it: the 720p's and the
// ladder's, each weighed by its pixels.
using EncodeProgress = std::function<void(double done)>;

class Encoder {
public:
    virtual ~Encoder() = default;
    // Runs the job to its end in the caller's thread, bound to ctx (cancelling it ends the
    // download and every tool run).
    [[nodiscard]] virtual Result<EncodeResult> Submit(const Context& ctx, const EncodeJob& job) = 0;
};

// Answers with the source itself and the sample poster; never fails.
class PassthroughEncoder : public Encoder {
public:
    PassthroughEncoder(std::string fallbackURL, std::string fallbackThumb)
        : FallbackURL(std::move(fallbackURL)), FallbackThumb(std::move(fallbackThumb)) {}
    Result<EncodeResult> Submit(const Context& ctx, const EncodeJob& job) override;

    const std::string FallbackURL;
    const std::string FallbackThumb;
};

// The sample clip and poster the pass-through encoder hands out (served from static/samples).
inline constexpr std::string_view kSampleVideoURL = "/static/samples/sintel-trailer.mp4";
inline constexpr std::string_view kSampleThumbURL = "/static/samples/sintel-trailer.jpg";

class FFmpegEncoder : public Encoder {
public:
    // Encode, and the pass-through result (with Failure set) when it fails.
    Result<EncodeResult> Submit(const Context& ctx, const EncodeJob& job) override;
    // Poster, 720p MP4 and HLS, and the job's ladder, into WorkDir/<id>; fails instead of
    // falling back. `progress` hears how far the encodes are.
    [[nodiscard]] Result<EncodeResult> Encode(const Context& ctx, const EncodeJob& job,
                                              const EncodeProgress& progress = {});

    // Whether jobs try NVENC first now.
    bool usesNVENC() const;

    std::string Bin;
    std::string Probe;
    std::string WorkDir = "data/encoded";
    std::string PublicBase = "/media/encoded";
    std::shared_ptr<Encoder> Fallback;
    std::string Preset = "veryfast";
    std::string CRF = "23";
    std::string NVENCPreset = "p4";
    // The client sources given by address are downloaded through.
    std::shared_ptr<const HttpClient> Downloads;

private:
    friend std::shared_ptr<Encoder> NewFFmpegEncoder(std::shared_ptr<Encoder> fallback,
                                                     std::shared_ptr<const HttpClient> downloads,
                                                     const EncoderOptions& options);
    Result<EncodeResult> fallback(const Context& ctx, const EncodeJob& job);
    Status encode720(const Context& ctx, const std::string& input, const std::string& dir,
                     double seconds, const EncodeProgress& progress);
    // The rungs beside the 720p and their master playlist, each rung's progress told to what
    // `step` gives for it; false when none was cut.
    bool cutLadder(const Context& ctx, const std::string& input, const std::string& dir,
                   const std::vector<int>& rungs, double seconds,
                   const std::function<EncodeProgress(int)>& step);

    mutable std::mutex mu_;
    bool useNVENC_ = false;  // guarded by mu_; goes from true to false at most once
};

// Made once at start. Returns `fallback` itself when ffmpeg is not on the search path.
// Sources given by address are downloaded through `downloads`.
std::shared_ptr<Encoder> NewFFmpegEncoder(std::shared_ptr<Encoder> fallback,
                                          std::shared_ptr<const HttpClient> downloads,
                                          const EncoderOptions& options = {});

// The argument lists handed to ffmpeg (without the program itself).
std::vector<std::string> posterArgs(const std::string& input, const std::string& dir, bool seek);
std::vector<std::string> nvencArgs(const std::string& input, const std::string& dir,
                                   const std::string& preset, const std::string& cq);
std::vector<std::string> nvencClassicArgs(const std::string& input, const std::string& dir,
                                          const std::string& cq);
std::vector<std::string> x264Args(const std::string& input, const std::string& dir,
                                  const std::string& preset, const std::string& crf);
std::vector<std::string> hlsArgs(const std::string& dir);
// One rung of the adaptive ladder, `height` lines high, straight into WorkDir/<id>/hls as
// <height>.m3u8 and its segments.
std::vector<std::string> ladderArgs(const std::string& input, const std::string& dir, int height,
                                    const std::string& preset, const std::string& crf);

// One rendition as a master playlist lists it.
struct Rendition {
    std::string URI;  // relative to the master playlist
    int Width = 0;
    int Height = 0;
    long long Bandwidth = 0;         // the peak segment's bits per second
    long long AverageBandwidth = 0;  // the whole rendition's
    std::string Codecs;
};
// An HLS master playlist of the renditions, the highest first.
std::string masterPlaylist(std::vector<Rendition> renditions);
// The peak and average bits per second of a media playlist's segments: each one's size (from
// `segmentBytes`, nothing when it has none) over its EXTINF length; zeros when none counts.
std::pair<long long, long long> playlistRates(
    std::string_view playlist,
    const std::function<std::optional<long long>(const std::string&)>& segmentBytes);
// The same for a playlist file, its segments' sizes on disk beside it.
std::pair<long long, long long> playlistBandwidth(const std::string& playlistPath);

// Whether FFMPEG_ENCODER asks for NVENC: true or false when it names a choice, nothing for
// "auto" and everything else (then ffmpeg is asked which encoders it has).
std::optional<bool> encoderChoice(std::string_view setting);

// The seconds ffprobe reports for the file; zero on any failure.
std::chrono::duration<double> probeDuration(const Context& ctx, const std::string& probe,
                                            const std::string& file);

// Whether ffprobe finds an audio or video stream in the file (a path or a URL): false when it
// finds none or cannot read the file at all.
[[nodiscard]] Result<bool> probeReadable(const Context& ctx, const std::string& probe,
                                         const std::string& file);
// What ffprobe is pointed at for a stored source: a "/media/" disk reference becomes its file
// under data/uploads; anything else (a URL) stays as it is.
std::string probeTarget(const std::string& src);

// "—" for zero or less, else whole minutes (not wrapped into hours), ":" and two-digit seconds.
std::string formatDuration(std::chrono::duration<double> d);

// Runs ffmpeg or ffprobe (`bin`) to its end under ctx, its standard output collected into
// `output` when given. Succeeds only on exit code 0.
[[nodiscard]] Status runMediaTool(const Context& ctx, const std::string& bin,
                                  const std::vector<std::string>& args,
                                  std::string* output = nullptr);

// The full path of a program on PATH, or "".
std::string lookPath(std::string_view name);
