// What every object of the FFmpeg playback backend shares: the run loop and host clock it was
// given, its options, the worker threads, the picture serial counter, the observer tokens and the
// segment starts used lately,
// and what the decode workers share: one pool of picture buffers and the decoders parked between
// items, so that an item reuses the memory and the decoder of the items before it.
// Held by shared pointer by the factory and by everything it makes; the worker threads are joined
// when the last holder goes. Main thread, except where a member says otherwise.
#pragma once

#include <atomic>
#include <memory>

#include "output/platform/ffmpeg/decoder_shelf.h"
#include "output/platform/ffmpeg/ffmpeg_media.h"
#include "output/platform/ffmpeg/frame_pool.h"
#include "output/platform/ffmpeg/loop_head_cache.h"
#include "output/platform/ffmpeg/segment_starts.h"
#include "output/platform/ffmpeg/worker_threads.h"
#include "output/platform/playback_types.h"

namespace kavlo::output::ffmpeg {

struct BackendContext {
  BackendContext(RunLoop& loop, const HostClock& clock, FfmpegMediaOptions opts)
      : runLoop(loop), hostClock(clock), options(opts) {}

  ObserverToken nextToken() { return ++lastToken; }

  RunLoop& runLoop;            // any thread may post
  const HostClock& hostClock;  // any thread
  const FfmpegMediaOptions options;
  // Picture serials: every frame any player hands out gets the next one. Any thread.
  const std::shared_ptr<std::atomic<uint64_t>> pictureSerials =
      std::make_shared<std::atomic<uint64_t>>(0);
  // Bytes of every prepared asset's intra-coded copy together. Any thread.
  const std::shared_ptr<std::atomic<size_t>> intraCopyBytes =
      std::make_shared<std::atomic<size_t>>(0);
  ObserverToken lastToken = kNoObserver;
  // Main thread.
  LoopHeadCache loopHeads{options.keptLoopHeadBytes, options.keptLoopHeads};
  SegmentStarts segmentStarts;
  // The decode workers' picture buffers (any thread; buffers handed out stay valid after the pool
  // is gone) and parked decoders (any thread; after the pool, so they are closed first).
  FramePool framePool;
  DecoderShelf decoderShelf;
  // Declared last: destroyed (joined) first, while the rest is still there.
  WorkerThreads threads;
};

}  // namespace kavlo::output::ffmpeg
