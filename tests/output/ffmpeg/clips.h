// Test clips made at test time with the ffmpeg command-line tool, and reading back the frame
// number a numbered clip paints into each picture.
//
// A numbered clip paints frame N in a flat grey whose luma is 16 + (N mod 32) * 7, which survives
// H.264 compression, so a decoded picture (or a screenshot) tells which frame it is.
#pragma once

#include <string>

#include "output/platform/video_frame.h"

namespace kavlo::testing {

struct ClipFormat {
  int width = 320;
  int height = 240;
  int fps = 30;
  double seconds = 4;
  int gop = 30;  // frames between keyframes
  std::string pixelFormat = "yuv420p";
  std::string codec = "libx264";
  std::string extra;  // more ffmpeg output options
};

// Writes a numbered clip to path; false (and nothing usable) when ffmpeg fails.
bool makeNumberedClip(const std::string& path, const ClipFormat& format);
// Writes a clip of one flat colour (an ffmpeg colour name or 0xRRGGBB).
bool makeColourClip(const std::string& path, const std::string& colour, const ClipFormat& format);
// Writes an audio-only file (a one-second tone).
bool makeToneFile(const std::string& path);
// Writes a one-second Motion JPEG clip in Matroska whose container and pictures both declare
// 16000x16000 pixels (made as a 320x320 clip whose size fields are rewritten, so it is small and
// quick to make; decoding it would need pictures of 16000x16000).
bool makeOversizedClip(const std::string& path);

// N mod 32 of a numbered clip's luma value (rounded), or -1 when it is not one of the 32 levels.
int lumaToFrameNumber(double luma);
// Mean luma of a 16x16 block at the picture's centre.
double centreLuma(const kavlo::output::VideoFrame& frame);

}  // namespace kavlo::testing
