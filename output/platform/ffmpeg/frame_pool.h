// Picture buffers shared by every decoder of the playback backend, reused from one player item to
// the next.
//
// A deck that changes clips many times a second would otherwise give every new decoder its own
// buffer pools: each item allocates its pictures afresh (3 MB apiece at 1920x1080) and frees
// them when it ends, and the C library's allocator keeps and trims those blocks in its per-thread
// arenas, so resident memory swings by hundreds of megabytes. Here a picture buffer that is
// released (by the decoder, the frame queue, the loop head or the compositor, whoever lets go
// last) goes back to the pool, and the next picture of the same size takes it again.
//
// Bounds: a released buffer is kept for reuse only while everything the pool holds, in use and
// idle, stays within maxPooledBytes (and at most 96 idle buffers); beyond that the oldest
// released buffers go back to the system first, so a size nothing asks for any more is freed
// once newer pictures need the room. While the buffers in use alone pass the bound, the last 3
// released are still kept (never more than the bound in idle buffers), so that decoding goes on
// reusing memory instead of mapping every picture afresh. Buffers in use are bounded by whoever
// holds them (frame queues, loop heads, the kept loop heads, the decoders' reference pictures); the
// pool never refuses a picture. So once a show has been busy, the pool's memory stays at about
// maxPooledBytes instead of following every item that starts and ends.
//
// Decoders use the pool through attach(): their get_buffer2 callback takes one buffer per
// picture (all planes in it) for planar 8-bit pixel formats and falls back to FFmpeg's own
// allocation for everything else. Converted pictures take theirs through allocatePicture().
// Thread-safe: decoders' frame threads take buffers and any thread releases them; one mutex guards
// the idle list. The pool's state lives until the FramePool and every buffer it handed out are
// gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kavlo::output::ffmpeg {

struct FramePoolFigures {
  size_t idleBytes = 0;   // released buffers kept for reuse
  size_t liveBytes = 0;   // buffers handed out and not released yet
  int64_t allocated = 0;  // buffers allocated from the system
  int64_t reused = 0;     // buffers handed out again from the idle list
  int64_t freed = 0;      // buffers returned to the system
};

class FramePool {
 public:
  // Default bound: about 60 pictures of 1920x1080 in I420, what two busy decks hold at once
  // (queues, loop heads, kept loop heads, reference pictures of the decoders still stopping).
  // Measured in the soak benchmark: at 160 MB, busy moments went past the bound and showed as
  // spikes of 45 MB; at 192 MB resident memory stayed within 24 MB for 20 minutes.
  static constexpr size_t kDefaultMaxPooledBytes = size_t{192} << 20;

  explicit FramePool(size_t maxPooledBytes = kDefaultMaxPooledBytes);
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // A buffer of exactly bytes (aligned to 64 bytes, zero-filled when fresh); null when memory
  // runs out. Any thread.
  AVBufferRef* take(size_t bytes);
  // Makes codec's decoder take its pictures from this pool (before avcodec_open2). The pool must
  // outlive the codec context. Codecs without direct rendering keep FFmpeg's allocation.
  void attach(AVCodecContext* codec);
  // Gives frame (format, width and height set; no buffer yet) one pooled buffer for all its
  // planes, lines aligned to 64 bytes: for pictures made outside a decoder (converted ones).
  // False when the format cannot be pooled or memory runs out.
  bool allocatePicture(AVFrame* frame);
  FramePoolFigures figures() const;

  struct State;

 private:
  State* state_;  // shared with the buffers handed out; freed by the last of them
};

}  // namespace kavlo::output::ffmpeg
