// The decode worker of one player item: opens the media (or takes the demuxer a prepared asset
// opened), then demuxes and decodes the video stream into the item's DecodeChannel, following its
// seeks, until the channel asks it to stop. Audio and every other stream are never decoded.
//
// Exact seeks: the demuxer seeks to the keyframe at or before the target, and decoded frames
// before the target are dropped (counted as early drops), so the first frame queued is the first
// one whose presentation time is at or after the target. A seek beyond the last frame queues the
// last frame. After a seek served from the loop head, the frames already queued are skipped.
//
// Starts the intra-coded copy serves (a start between keyframes, inside the copy): the copied
// pictures from the first one at or after the target are queued up to the next keyframe (at the
// pace the queue takes them), then the demuxer seeks to that keyframe and the decoder carries on
// from it, so no picture is queued twice or left out; nothing is decoded before the target.
// A copied picture that does not decode hands the rest to the decoder's own run-up.
//
// The decoder comes from the settings' shelf when a parked one fits the stream, and goes back to
// it when the worker ends.
//
// Runs on its own thread; blocks on file I/O and decoding, never holds the channel's lock while
// doing so.
#pragma once

#include <functional>
#include <memory>

#include "output/platform/ffmpeg/decode_channel.h"
#include "output/platform/ffmpeg/decoder_shelf.h"
#include "output/platform/ffmpeg/frame_pool.h"
#include "output/platform/ffmpeg/intra_copy.h"
#include "output/platform/ffmpeg/media_source.h"

namespace kavlo::output::ffmpeg {

// Supplies the opened media on the worker thread: opens a path, or waits for a prepared asset.
// Returns a failed OpenResult (with FFmpeg's error code and text) when the media cannot be opened,
// or when stopRequested turns true while waiting.
using SourceProvider = std::function<OpenResult(const std::function<bool()>& stopRequested)>;

struct DecoderSettings {
  int threads = 0;            // 0: the shared default (kavlo::ffmpeg::decoderThreadCount)
  FramePool* pool = nullptr;  // picture buffers (null: FFmpeg's own); outlives the worker
  // Decoders kept between items (null: each worker opens its own and closes it at the end);
  // outlives the worker.
  DecoderShelf* shelf = nullptr;
  // A prepared asset's intra-coded copy of the start of the file (null: none): an exact seek it
  // serves is decoded from the copy up to the next keyframe, where the decoder takes over.
  std::shared_ptr<const IntraCopy> copy;
};

// The worker's whole life; returns when the channel requests a stop or the media fails to open.
void runDecodeWorker(const std::shared_ptr<DecodeChannel>& channel, const SourceProvider& provider,
                     DecoderSettings settings);

}  // namespace kavlo::output::ffmpeg
