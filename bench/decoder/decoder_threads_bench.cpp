// What the software video decoder's thread settings cost: decodes a clip's packets (read into
// memory first, so no file I/O is measured) with each thread type and count, its pictures taken
// from the backend's FramePool as the playback decoders' are, and prints the median CPU time and
// wall time per picture over several rounds. Settings are run in turn within each round, so a
// change of the machine's load touches them all alike. With "paced", three settings decode at the
// clip's own rate instead (a picture is taken no earlier than its time, as a playing deck takes
// them), which is what CPU per second of playback is.
//   kavlo_decoder_threads_bench CLIP [ROUNDS] [paced]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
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

struct Setting {
  const char* type;
  int threadType;
  int threads;
};

struct Run {
  double cpuPerPicture = 0;   // seconds
  double wallPerPicture = 0;  // seconds
  int pictures = 0;
};

// Opens a decoder like the playback backend's software decoder, with the given threads.
// paceFps > 0: the n-th picture is taken no earlier than n / paceFps seconds after the start.
Run decodeOnce(const Clip& clip, const Setting& setting, kavlo::output::ffmpeg::FramePool& pool,
               double paceFps) {
  Run run;
  const AVCodec* codec = avcodec_find_decoder(clip.stream->codecpar->codec_id);
  CodecContextHandle context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), clip.stream->codecpar) < 0) {
    return run;
  }
  context->pkt_timebase = clip.stream->time_base;
  context->thread_count = setting.threads;
  context->thread_type = setting.threadType;
  pool.attach(context.get());
  const double cpuStart = cpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return run;
  FrameHandle frame(av_frame_alloc());
  const auto drain = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      if (paceFps > 0) {
        std::this_thread::sleep_until(wallStart +
                                      std::chrono::duration<double>(run.pictures / paceFps));
      }
      ++run.pictures;
      av_frame_unref(frame.get());
    }
  };
  for (const PacketHandle& packet : clip.packets) {
    while (avcodec_send_packet(context.get(), packet.get()) == AVERROR(EAGAIN)) drain();
    drain();
  }
  avcodec_send_packet(context.get(), nullptr);
  drain();
  context.reset();  // the frame threads end inside the measured time
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart;
  if (run.pictures > 0) {
    run.cpuPerPicture = (cpuSeconds() - cpuStart) / run.pictures;
    run.wallPerPicture = wall.count() / run.pictures;
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kavlo_decoder_threads_bench CLIP [ROUNDS] [paced]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  kavlo::ffmpeg::silenceLibraryLogging();
  Clip clip;
  if (!readClip(argv[1], clip)) {
    std::fprintf(stderr, "kavlo_decoder_threads_bench: cannot read %s\n", argv[1]);
    return 1;
  }
  const bool paced = argc > 3 && std::strcmp(argv[3], "paced") == 0;
  const int both = FF_THREAD_FRAME | FF_THREAD_SLICE;
  const std::vector<Setting> pacedSettings = {
      {"none", both, 1}, {"frame", FF_THREAD_FRAME, 2}, {"frame+slice", both, 4}};
  const std::vector<Setting> allSettings = {
      {"none", both, 1},
      {"frame", FF_THREAD_FRAME, 2},
      {"frame", FF_THREAD_FRAME, 4},
      {"frame", FF_THREAD_FRAME, 8},
      {"slice", FF_THREAD_SLICE, 2},
      {"slice", FF_THREAD_SLICE, 4},
      {"slice", FF_THREAD_SLICE, 8},
      {"frame+slice", both, 2},
      {"frame+slice", both, 4},
  };
  const std::vector<Setting>& settings = paced ? pacedSettings : allSettings;
  const AVRational rate = clip.stream->avg_frame_rate;
  const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 30;
  kavlo::output::ffmpeg::FramePool pool;
  std::vector<std::vector<double>> cpu(settings.size()), wall(settings.size());
  int pictures = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < settings.size(); ++i) {
      const Run run = decodeOnce(clip, settings[i], pool, paced ? fps : 0);
      if (run.pictures == 0) {
        std::fprintf(stderr, "kavlo_decoder_threads_bench: decoding failed\n");
        return 1;
      }
      pictures = run.pictures;
      cpu[i].push_back(run.cpuPerPicture);
      wall[i].push_back(run.wallPerPicture);
    }
  }
  std::printf("%s: %dx%d, %d pictures, %.3g fps, %s, median of %d rounds\n", argv[1],
              clip.stream->codecpar->width, clip.stream->codecpar->height, pictures, fps,
              paced ? "decoded at its own rate" : "decoded flat out", rounds);
  std::printf("%-12s %7s %14s %15s %22s\n", "threads", "count", "cpu ms/picture", "wall ms/picture",
              "cpu-s per video second");
  for (size_t i = 0; i < settings.size(); ++i) {
    const double cpuMs = median(cpu[i]) * 1000;
    std::printf("%-12s %7d %14.2f %15.2f %22.3f\n", settings[i].type, settings[i].threads, cpuMs,
                median(wall[i]) * 1000, cpuMs * fps / 1000);
  }
  return 0;
}
