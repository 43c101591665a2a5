// The FFmpeg playback backend's entry: a MediaFactory whose players demux and decode on their own
// worker threads (libavformat, libavcodec; video only) and whose assets open and probe files on a
// worker. Completions, periodic time observers and stall notifications reach the main thread
// through the run loop; the players' media clocks run on the host clock.
//
// Main thread: makeFfmpegMediaFactory and every method of what it makes. The factory and
// everything it made share the backend's worker threads, which are joined when the last of them
// is destroyed (at the end of the process).
#pragma once

#include <memory>
#include <optional>

#include "output/platform/ffmpeg/decode_channel.h"
#include "output/platform/ffmpeg/intra_copy_limits.h"
#include "output/platform/ffmpeg/prepared_frames.h"
#include "output/platform/host_clock.h"
#include "output/platform/playback_factory.h"
#include "output/platform/run_loop.h"

namespace kavlo::output::ffmpeg {

struct FfmpegMediaOptions {
  // Bounds of each player's queue of decoded frames and of its loop head. The item's preferred
  // forward buffer lowers forwardSeconds further, never raises it.
  QueueLimits limits;
  // Decoder threads per player; 0 picks min(cores, 4) (kavlo::ffmpeg::decoderThreadCount).
  int decoderThreads = 0;
  // Loop heads kept after their item ends, for a later item of the same file and loop start.
  size_t keptLoopHeads = 2;
  size_t keptLoopHeadBytes = size_t{48} << 20;  // two heads at their bound
  // Pictures a prepared asset decodes ahead (the start of its file, the segment starts it is
  // told about), besides the one decoder it keeps open until an item takes it over.
  PreparedLimits prepared;
  // The intra-coded copy a prepared asset makes of the start of its file, in the background, for
  // starts nobody named ahead (maxBytes 0: none).
  IntraCopyLimits intraCopy;
};

// runLoop and hostClock must outlive everything the factory makes.
std::unique_ptr<MediaFactory> makeFfmpegMediaFactory(RunLoop& runLoop, const HostClock& hostClock,
                                                     FfmpegMediaOptions options = {});

// What a player of this backend has measured for its current item (for tests and benchmarks).
struct PlaybackFigures {
  int64_t framesShown = 0;   // distinct frames handed to the compositor
  int64_t droppedLate = 0;   // reached their display time, never handed to the compositor
  int64_t droppedEarly = 0;  // decoded before a seek target and discarded
  int64_t stalls = 0;
  int64_t headReuses = 0;  // seeks answered from the kept loop head
  size_t queuedFrames = 0;
  size_t queuedBytes = 0;
  bool decodedToEnd = false;  // the worker has queued the last frame
  int64_t decodedFrames = 0;  // pictures the decoder put out, shown or not
  int64_t lapStarts = 0;      // next laps decoded ahead from the segment's end
  int64_t lapReadies = 0;     // ... whose run-up was complete
  int64_t lapContinues = 0;   // loop-start seeks answered without seeking the decoder
  int64_t copiedShown = 0;    // pictures queued from a prepared asset's intra-coded copy
};
// Nothing for a player of another backend or without a current item. Main thread.
std::optional<PlaybackFigures> playbackFigures(const Player& player);

}  // namespace kavlo::output::ffmpeg
