// Decodes the first audio stream of any file FFmpeg reads into interleaved float32 at the
// stream's own rate and channel count, and reads its tags. Used by the catalog tool on any
// thread, one decoder per file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavlo::recognition {

struct AudioFileTags {
  std::string title;
  std::string artist;
  std::string album;
  std::vector<std::string> genres;
};

struct DecodedFormat {
  uint32_t channelCount = 0;
  double sampleRate = 0;
};

// Receives decoded audio in order; return false to stop decoding early.
using AudioChunkSink =
    std::function<bool(const float* interleaved, size_t frameCount, const DecodedFormat& format)>;

struct DecodeResult {
  bool ok = false;
  std::string error;  // why the file could not be decoded
  AudioFileTags tags;
  DecodedFormat format;
  double decodedSeconds = 0;
};

// Decodes path from startSeconds for at most durationSeconds (< 0: to the end), exactly to the
// sample. Tags come from the container and the audio stream.
DecodeResult decodeAudioFile(const std::string& path, double startSeconds, double durationSeconds,
                             const AudioChunkSink& sink);

}  // namespace kavlo::recognition
