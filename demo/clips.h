// The demo's video clips: two short looping clips made at run time with the ffmpeg command-line
// tool, or the user's own files, described the way a host describes a layer (path, SHA-256 digest,
// declared frame rate, loop segment).
//
// Clip A is an orange field with a white square sliding along its lower edge, clip B a blue field
// with a white bar moving up and down its right edge; each shows its letter and frame number in
// the top-left corner (drawn with ffmpeg's drawtext, or, where no font is available, as a row of
// binary blocks), so loops and crossfades are easy to follow. The middle of each picture stays
// plain, which is where a screenshot is read.
// Called from the main thread; each call blocks for as long as ffmpeg runs (well under a second).
#pragma once

#include <optional>
#include <string>

#include "common/result/result.h"
#include "output_client.h"

namespace kavlo::demo {

struct Rgb8 {
  int r = 0, g = 0, b = 0;
};
// The plain colour of each generated clip (what the middle of the picture shows).
inline constexpr Rgb8 kClipAColour{210, 80, 30};
inline constexpr Rgb8 kClipBColour{30, 100, 210};
inline constexpr double kClipSeconds = 4.0;
inline constexpr double kClipFrameRate = 30.0;

struct Clip {
  LayerInput layer;
  bool fellBackToPattern = false;  // drawtext was unavailable; the frame number is a block pattern
};

// Makes clip "A" or "B" in `dir` with ffmpeg. Fails with ffmpeg's reason when it cannot.
Result<Clip> generateClip(const std::string& dir, char deck);

// Describes a file of the user's: its digest and, as far as it can be read, its frame rate and
// length. An unreadable file, one FFmpeg cannot open or one without video is an error.
Result<Clip> describeUserClip(const std::string& path);

// Lowercase hexadecimal SHA-256 of a file's content; "" when it cannot be read.
std::string sha256File(const std::string& path);

}  // namespace kavlo::demo
