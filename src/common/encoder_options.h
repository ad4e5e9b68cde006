// How the ffmpeg encoder encodes, as configured (FFMPEG_ENCODER, FFMPEG_PRESET, FFMPEG_CRF,
// FFMPEG_NVENC_PRESET).
#pragma once

#include <string>

struct EncoderOptions {
    std::string choice = "auto";  // "auto", or a word choosing NVENC or libx264
    std::string preset = "veryfast";
    std::string crf = "23";
    std::string nvencPreset = "p4";

    bool operator==(const EncoderOptions&) const = default;
};
