// What the run-up to a start between keyframes costs: with a decoder already open (as a deck's
// is when a state command arrives), the clip's packets in memory, flush, then decode from the
// keyframe at or before START until the picture at START comes out, pictures before it that
// nothing refers to skipped (as the playback workers do). Prints, per thread count, the median
// wall time from the flush to the start picture, the CPU time it took, the reference pictures
// decoded on the way, the packets sent past the start before it came out, and the wall time again
// with a decoder opened for the run-up (the opening included).
//   kavlo_decoder_runup_bench CLIP START [ROUNDS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/decoder/bench_clip.h"
#include "common/ffmpeg/handles.h"
#include "common/ffmpeg/library_setup.h"
#include "output/platform/ffmpeg/frame_pool.h"

namespace {

using kavlo::bench::Clip;
using kavlo::bench::cpuSeconds;
using kavlo::bench::median;
using kavlo::bench::readClip;
using kavlo::ffmpeg::CodecContextHandle;
using kavlo::ffmpeg::FrameHandle;
using kavlo::ffmpeg::PacketHandle;

struct Run {
  double wall = 0;  // seconds
  double cpu = 0;
  int decoded = 0;    // pictures the decoder put out, start picture included
  int pastStart = 0;  // packets after the start picture's sent before it came out
  bool found = false;
};

CodecContextHandle openDecoder(const Clip& clip, int threads,
                               kavlo::output::ffmpeg::FramePool& pool) {
  const AVCodec* codec = avcodec_find_decoder(clip.stream->codecpar->codec_id);
  CodecContextHandle context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), clip.stream->codecpar) < 0) {
    return nullptr;
  }
  context->pkt_timebase = clip.stream->time_base;
  context->thread_count = threads;
  context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  pool.attach(context.get());
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

Run runUp(const Clip& clip, AVCodecContext* context, long long start, size_t keyframe,
          long long frameTicks) {
  Run run;
  FrameHandle frame(av_frame_alloc());
  const double cpuStart = cpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  avcodec_flush_buffers(context);
  bool sentStart = false;
  for (size_t i = keyframe; i < clip.packets.size() && !run.found; ++i) {
    const AVPacket* packet = clip.packets[i].get();
    context->skip_frame = packet->pts < start - frameTicks ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    if (sentStart) ++run.pastStart;
    if (packet->pts == start) sentStart = true;
    while (true) {
      const int sent = avcodec_send_packet(context, packet);
      while (avcodec_receive_frame(context, frame.get()) == 0) {
        ++run.decoded;
        if (frame->pts >= start) run.found = true;
        av_frame_unref(frame.get());
      }
      if (sent != AVERROR(EAGAIN) || run.found) break;
    }
  }
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  run.cpu = cpuSeconds() - cpuStart;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kavlo_decoder_runup_bench CLIP START [ROUNDS]\n");
    return 2;
  }
  const double startSeconds = std::atof(argv[2]);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  kavlo::ffmpeg::silenceLibraryLogging();
  Clip clip;
  if (!readClip(argv[1], clip)) {
    std::fprintf(stderr, "kavlo_decoder_runup_bench: cannot read %s\n", argv[1]);
    return 1;
  }
  const AVRational base = clip.stream->time_base;
  const AVRational rate = clip.stream->avg_frame_rate;
  const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 30;
  const long long frameTicks = av_rescale_q(1, av_inv_q(av_d2q(fps, 1000)), base);
  // The start picture: the first one at or after START.
  long long start = -1;
  for (const PacketHandle& packet : clip.packets) {
    const long long pts = packet->pts;
    if (pts * av_q2d(base) >= startSeconds - 1e-6 && (start < 0 || pts < start)) start = pts;
  }
  size_t keyframe = 0;
  size_t pictures = 0;
  for (size_t i = 0; i < clip.packets.size(); ++i) {
    if ((clip.packets[i]->flags & AV_PKT_FLAG_KEY) && clip.packets[i]->pts <= start) keyframe = i;
  }
  for (size_t i = keyframe; i < clip.packets.size(); ++i) {
    if (clip.packets[i]->pts < start) ++pictures;
  }
  const std::vector<int> counts = {1, 2, 4, 6, 8, 12, 16};
  kavlo::output::ffmpeg::FramePool pool;
  std::vector<CodecContextHandle> decoders;
  for (int threads : counts) decoders.push_back(openDecoder(clip, threads, pool));
  std::vector<std::vector<double>> wall(counts.size()), cpu(counts.size()), fresh(counts.size());
  std::vector<Run> last(counts.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < counts.size(); ++i) {
      if (!decoders[i]) return 1;
      last[i] = runUp(clip, decoders[i].get(), start, keyframe, frameTicks);
      wall[i].push_back(last[i].wall);
      cpu[i].push_back(last[i].cpu);
      // The same with a decoder opened for it (timed from before the opening).
      const auto opening = std::chrono::steady_clock::now();
      CodecContextHandle decoder = openDecoder(clip, counts[i], pool);
      if (!decoder) return 1;
      runUp(clip, decoder.get(), start, keyframe, frameTicks);
      fresh[i].push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count());
    }
  }
  std::printf("%s: start %.3f s, %zu pictures from the keyframe before it, median of %d rounds\n",
              argv[1], start * av_q2d(base), pictures, rounds);
  std::printf("%8s %10s %9s %9s %11s %16s\n", "threads", "wall ms", "cpu ms", "decoded",
              "past start", "opened, wall ms");
  for (size_t i = 0; i < counts.size(); ++i) {
    std::printf("%8d %10.1f %9.1f %9d %11d %16.1f%s\n", counts[i], median(wall[i]) * 1000,
                median(cpu[i]) * 1000, last[i].decoded, last[i].pastStart, median(fresh[i]) * 1000,
                last[i].found ? "" : "  (start picture never came)");
  }
  return 0;
}
