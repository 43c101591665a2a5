// Decoding the first pictures at a point of a file ahead of playback, for a prepared asset: the
// demuxer seeks to the keyframe at or before the target, pictures before the target are decoded
// only as far as later ones refer to them (those nothing refers to are skipped) and never kept,
// and the pictures from the first one at or after the target are converted and collected while
// the head's bound allows. Their times are the ones the decode worker gives
// the same pictures, so a worker that starts later continues right after them.
//
// Runs on a worker thread; blocks on file I/O and decoding.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "output/platform/ffmpeg/av_util.h"
#include "output/platform/ffmpeg/decode_channel.h"
#include "output/platform/ffmpeg/intra_codec.h"
#include "output/platform/ffmpeg/intra_copy.h"
#include "output/platform/ffmpeg/media_source.h"
#include "output/platform/ffmpeg/prepared_frames.h"
#include "output/platform/ffmpeg/video_decoder.h"

namespace kavlo::output::ffmpeg {

// Each picture from the first one at or after target goes to sink (with its times in item
// seconds), which says whether to go on; pictures before it are decoded only as far as later ones
// refer to them. Stops when sink says so or giveUp (polled between packets) turns true; true when
// it stopped at the end of the stream. Leaves the decoder flushed.
using PictureSink = std::function<bool(const AVFrame*, const PictureTiming&)>;
bool decodePictures(MediaSource& source, VideoDecoder& decoder, double target,
                    const PictureSink& sink, const std::function<bool()>& giveUp);

// The head at target within bound; fewer pictures (or none) when the stream ends first, a
// picture fails to convert or giveUp (polled between packets) turns true. Pictures get serials
// from serials. The decoder is left mid-stream; the next user flushes it.
std::vector<DecodedFrame> decodeHead(MediaSource& source, VideoDecoder& decoder, double target,
                                     const HeadBound& bound, std::atomic<uint64_t>& serials,
                                     const std::function<bool()>& giveUp);

// Adds to copy the file's pictures from where it stands (its resumeAt keyframe) on, as JPEGs
// from encoder (a new one for each pass), until the copy is final (the end of the stream, its
// bound) or giveUp (polled between packets) turns true (the pictures made so far stay). Leaves
// the decoder flushed.
void copyGroups(MediaSource& source, VideoDecoder& decoder, IntraEncoder& encoder, IntraCopy& copy,
                const IntraCopyLimits& limits, const std::function<bool()>& giveUp);

// The presentation times of the video stream's keyframes after the first one (at most count,
// in file order), found by reading the stream's packets without decoding them; stops early when
// giveUp turns true. Leaves the demuxer anywhere: the next user seeks.
std::vector<double> keyframeTimes(MediaSource& source, size_t count,
                                  const std::function<bool()>& giveUp);

}  // namespace kavlo::output::ffmpeg
