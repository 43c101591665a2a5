// The bounds of a prepared asset's intra-coded copy (intra_copy.h), apart so that the backend's
// options name no FFmpeg header.
#pragma once

#include <cstddef>

namespace kavlo::output::ffmpeg {

struct IntraCopyLimits {
  // Pictures above 720p are coded at half their width and height (copyCodedSize in
  // intra_codec.h): about 2.5 s of a heavy 1080p clip (a game of life: about 100 KB a picture), or
  // all of a light one's first 10 s (test bars: 20-30 KB). While the copy is made its own decoder
  // and encoder hold about 15 MB more.
  size_t maxBytes = size_t{8} << 20;
  size_t maxTotalBytes = size_t{16} << 20;
  // JPEG quantiser scale (2 best .. 31 worst): pictures start at bestQuality; one larger than
  // pictureBytes (for a picture coded at its own size; in proportion for one coded smaller)
  // makes the next one a step coarser (at most worstQuality), one under half of it a
  // step finer.
  int bestQuality = 3;
  int worstQuality = 10;
  size_t pictureBytes = size_t{380} << 10;
};

}  // namespace kavlo::output::ffmpeg
