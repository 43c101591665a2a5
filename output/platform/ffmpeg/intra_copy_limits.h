// The bounds of a prepared asset's intra-coded copy (intra_copy.h), apart so that the backend's
// options name no FFmpeg header.
#pragma once

#include <cstddef>

namespace kavlo::output::ffmpeg {

struct IntraCopyLimits {
  // About 1 s of a heavy 1080p clip (a game of life: about 400 KB a picture), or 4-7 s of a light
  // one (test bars: 60-100 KB). While the copy is made its encoder and decoder hold about 35 MB
  // more, so this bound keeps two decks with a third clip prepared near 436 MB rather than 446-450.
  size_t maxBytes = size_t{12} << 20;
  size_t maxTotalBytes = size_t{24} << 20;
  // JPEG quantiser scale (2 best .. 31 worst): pictures start at bestQuality; one larger than
  // pictureBytes makes the next one a step coarser (at most worstQuality), one under half of it a
  // step finer.
  int bestQuality = 3;
  int worstQuality = 10;
  size_t pictureBytes = size_t{380} << 10;
};

}  // namespace kavlo::output::ffmpeg
