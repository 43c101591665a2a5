// What the decoder benchmarks share: a clip's video packets read into memory (so no file I/O is
// measured), the process's CPU time, and the median of a set of figures.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "common/ffmpeg/handles.h"

namespace kavlo::bench {

struct Clip {
  kavlo::ffmpeg::FormatContextHandle format;
  const AVStream* stream = nullptr;
  std::vector<kavlo::ffmpeg::PacketHandle> packets;  // decode order
};

inline bool readClip(const char* path, Clip& clip) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path, nullptr, nullptr) < 0) return false;
  clip.format.reset(format);
  if (avformat_find_stream_info(format, nullptr) < 0) return false;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return false;
  clip.stream = format->streams[index];
  kavlo::ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(format, packet.get()) >= 0) {
    if (packet->stream_index == index) {
      clip.packets.emplace_back(av_packet_alloc());
      av_packet_move_ref(clip.packets.back().get(), packet.get());
    }
    av_packet_unref(packet.get());
  }
  return !clip.packets.empty();
}

inline double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace kavlo::bench
