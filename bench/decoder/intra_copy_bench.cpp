// What a prepared clip's intra-coded copy costs and how it looks: makes the copy of CLIP as a
// prepared asset's loader does (the backend's default bounds, one decoder and one encoder thread),
// then decodes
// every copied picture again and compares it with the clip's own decoding of the same picture.
//   kavlo_intra_copy_bench CLIP
// Prints the pictures and media time covered, the bytes (in all and per picture), the wall and CPU
// time of making it (the process's CPU, decoder and encoder threads included), the time to decode
// one copied picture, and the PSNR of the luma plane against the clip's own pictures (median and
// worst).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "bench/output/common/percentile.h"
#include "common/ffmpeg/library_setup.h"
#include "output/platform/ffmpeg/av_util.h"
#include "output/platform/ffmpeg/head_decoding.h"

namespace {

using namespace kavlo::output::ffmpeg;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double lumaPsnr(const kavlo::output::VideoFrame& a, const kavlo::output::VideoFrame& b) {
  double sum = 0;
  for (int y = 0; y < a.height; ++y) {
    const uint8_t* la = a.planes[0] + static_cast<ptrdiff_t>(y) * a.pitches[0];
    const uint8_t* lb = b.planes[0] + static_cast<ptrdiff_t>(y) * b.pitches[0];
    for (int x = 0; x < a.width; ++x) {
      const double d = static_cast<double>(la[x]) - static_cast<double>(lb[x]);
      sum += d * d;
    }
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * a.width * a.height / sum);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CLIP\n", argv[0]);
    return 2;
  }
  kavlo::ffmpeg::silenceLibraryLogging();
  OpenResult source = MediaSource::open(argv[1], [] { return false; });
  if (!source || !(*source)->hasVideo()) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const AVCodecParameters* parameters = (*source)->videoStream()->codecpar;
  auto decoder = VideoDecoder::open((*source)->videoStream(), 1, nullptr);
  if (!decoder) return 1;
  const IntraCopyLimits limits;
  IntraCopy copy(limits);
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = cpuSeconds();
  {
    auto encoder = IntraEncoder::open(parameters->width, parameters->height, 1, limits.maxBytes);
    if (encoder == nullptr) return 1;
    copyGroups(**source, **decoder, *encoder, copy, limits, [] { return false; });
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const double cpu = cpuSeconds() - cpuStart;

  // The clip's own pictures over the copied time, by frame number.
  std::map<long, std::shared_ptr<kavlo::output::VideoFrame>> own;
  const double rate = (*source)->info().frameRate > 0 ? (*source)->info().frameRate : 30;
  const PictureSink keep = [&](const AVFrame* frame, const PictureTiming& timing) {
    if (timing.ptsSeconds >= copy.coveredSeconds() + 1e-3) return false;
    own[std::lround(timing.ptsSeconds * rate)] = (*decoder)->convert(frame).frame;
    return true;
  };
  decodePictures(**source, **decoder, 0, keep, [] { return false; });

  auto intra = IntraDecoder::open(nullptr);
  std::vector<double> psnr, decodeMs;
  for (double at = 0.5 / rate; at < copy.coveredSeconds(); at += 1 / rate) {
    // The copy serves starts past keyframes only; a keyframe's own picture is the first of the
    // span before it.
    CopySpan span = copy.spanFor(at);
    if (span.pictures.empty()) continue;
    const CopiedPicture& picture = *span.pictures.front();
    const auto t0 = std::chrono::steady_clock::now();
    ConvertedFrame decoded = intra->decode(*picture.jpeg, picture.width, picture.height);
    decodeMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    auto it = own.find(std::lround(picture.ptsSeconds * rate));
    if (decoded.frame != nullptr && it != own.end() && it->second != nullptr) {
      psnr.push_back(lumaPsnr(*decoded.frame, *it->second));
    }
  }
  const size_t pictures = copy.pictures();
  std::printf(
      "intra-coded copy of %s: %zu pictures, %.2f s covered%s, %.1f MB (%.0f KB a picture); made "
      "in %.2f s wall, %.2f s CPU (%.2f CPU-s per covered second); one copied picture decodes in "
      "%.1f ms (median); luma PSNR against the clip's own pictures: median %.1f dB, worst %.1f dB "
      "over %zu pictures\n",
      argv[1], pictures, copy.coveredSeconds(), copy.final() ? "" : " (not final)",
      static_cast<double>(copy.bytes()) / (1 << 20),
      pictures > 0 ? static_cast<double>(copy.bytes()) / 1024 / static_cast<double>(pictures) : 0,
      wall, cpu, copy.coveredSeconds() > 0 ? cpu / copy.coveredSeconds() : 0,
      kavlo::bench::percentile(decodeMs, 50), kavlo::bench::percentile(psnr, 50),
      psnr.empty() ? 0 : *std::min_element(psnr.begin(), psnr.end()), psnr.size());
  return 0;
}
