// kavlo-recognition-launch-probe CATALOG STAMP: a process that starts as the recognition helper
// does (the same libraries loaded, the same catalog opener), opens the catalog's index and makes
// the recogniser a session evaluates with. It prints three tab-separated times in milliseconds,
// counted from STAMP (CLOCK_MONOTONIC nanoseconds that the parent read just before it started
// this process): main entered (process start and library loading), index open, recogniser made
// (the session can evaluate). Exit status 1 with the reason on standard error when the catalog
// cannot be used.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/ffmpeg/library_setup.h"
#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/fingerprint_session.h"
#include "recognition/fingerprint/stream_recognizer.h"
#include "recognition/index/index_reader.h"
#include "recognition/platform/pulse/pulse_microphone_authorization.h"

namespace {

double millisecondsSince(long long stamp) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double(now.tv_sec) * 1e9 + double(now.tv_nsec) - double(stamp)) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kavlo-recognition-launch-probe CATALOG STAMP\n");
    return 2;
  }
  const long long stamp = std::atoll(argv[2]);
  const double entered = millisecondsSince(stamp);
  using namespace kavlo::recognition;
  // What the helper's main does before its session opens the catalog.
  kavlo::ffmpeg::silenceLibraryLogging();
  pulse::PulseMicrophoneAuthorization authorization;
  const FingerprintConfig config;
  auto index = index::openCatalogIndex(argv[1], config);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().message.c_str());
    return 1;
  }
  const double opened = millisecondsSince(stamp);
  StreamRecognizer recognizer(sessionSettings(config, **index), *index, "");
  const double ready = millisecondsSince(stamp);
  std::printf("%.3f\t%.3f\t%.3f\n", entered, opened, ready);
  return 0;
}
