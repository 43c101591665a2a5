// Decoders kept between player items: when an item's decode worker ends, its decoder (flushed,
// holding no picture) is parked here, and the next worker whose stream it would decode exactly
// as a new decoder would (same codec, parameters, extradata, time base, thread count and
// picture pool) takes it instead of opening one. A deck that changes clips or cue points many
// times a second then keeps reusing one decoder per clip, with its frame threads and the
// decoder's own per-picture tables, instead of allocating and freeing them every time.
//
// Bound: at most maxDecoders parked (the oldest parked is closed first beyond that). Any thread;
// one mutex guards the list. Decoders still parked are closed when the shelf is destroyed.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "output/platform/ffmpeg/video_decoder.h"

namespace kavlo::output::ffmpeg {

class DecoderShelf {
 public:
  static constexpr size_t kDefaultMaxDecoders = 2;

  explicit DecoderShelf(size_t maxDecoders = kDefaultMaxDecoders) : maxDecoders_(maxDecoders) {}

  // A parked decoder for stream (opened with threads and pool), or null when none fits.
  std::unique_ptr<VideoDecoder> take(const AVStream* stream, int threads, const FramePool* pool);
  // Flushes decoder and parks it.
  void park(std::unique_ptr<VideoDecoder> decoder);
  size_t parked() const;

 private:
  const size_t maxDecoders_;
  mutable std::mutex mutex_;
  std::list<std::unique_ptr<VideoDecoder>> parked_;  // guarded by mutex_; newest first
};

}  // namespace kavlo::output::ffmpeg
