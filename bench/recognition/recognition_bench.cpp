// Accuracy and cost of the recogniser on real recorded music. Queries are cut at random offsets
// of the catalog's own source files, degraded (pink noise at a given SNR; speed change by
// resampling, which changes pitch and tempo together as a turntable does), streamed through the
// recogniser in 2048-frame buffers as the microphone would deliver them, and judged by the first
// match they produce. Unknown tracks (files not in the catalog) measure false matches. A
// synthetic 100-hour index (the catalog's peaks copied at shifted pitches) measures lookup cost.
//
//   kavlo-recognition-bench --catalog PATH --unknown LIST [--queries N] [--seed S]
//                           [--hundred-hours] [--dump FILE]
// LIST: a file with one audio path a line. Prints one table row a line.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "recognition/catalog/audio_decoder.h"
#include "recognition/store/catalog_store.h"
#include "recognition/fingerprint/fingerprint_index.h"
#include "recognition/fingerprint/fingerprint_session.h"
#include "recognition/fingerprint/stream_recognizer.h"

using namespace kavlo::recognition;

namespace {

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallClock() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Audio {
  std::vector<float> samples;  // interleaved
  uint32_t channels = 0;
  double rate = 0;
  size_t frames() const { return channels ? samples.size() / channels : 0; }
};

Audio decodeExcerpt(const std::string& path, double start, double seconds) {
  Audio audio;
  decodeAudioFile(path, start, seconds, [&](const float* s, size_t n, const DecodedFormat& f) {
    audio.channels = f.channelCount;
    audio.rate = f.sampleRate;
    audio.samples.insert(audio.samples.end(), s, s + n * f.channelCount);
    return true;
  });
  return audio;
}

// Plays the audio `speed` times as fast: every sample is taken as if recorded at rate * speed.
Audio changeSpeed(const Audio& in, double speed) {
  Audio out;
  out.channels = in.channels;
  out.rate = in.rate;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, int(in.channels));
  SwrContext* swr = nullptr;
  swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, int(in.rate), &layout, AV_SAMPLE_FMT_FLT,
                      int(std::lround(in.rate * speed)), 0, nullptr);
  swr_init(swr);
  const int capacity = swr_get_out_samples(swr, int(in.frames())) + 1024;
  out.samples.resize(size_t(capacity) * in.channels);
  uint8_t* o = reinterpret_cast<uint8_t*>(out.samples.data());
  const uint8_t* i = reinterpret_cast<const uint8_t*>(in.samples.data());
  int produced = swr_convert(swr, &o, capacity, &i, int(in.frames()));
  uint8_t* tail = o + size_t(produced) * in.channels * sizeof(float);
  produced += std::max(0, swr_convert(swr, &tail, capacity - produced, nullptr, 0));
  out.samples.resize(size_t(produced) * in.channels);
  swr_free(&swr);
  av_channel_layout_uninit(&layout);
  return out;
}

Audio firstSeconds(const Audio& in, double seconds) {
  Audio out = in;
  out.samples.resize(std::min(in.samples.size(), size_t(seconds * in.rate) * in.channels));
  return out;
}

// Adds pink noise (Paul Kellet's filter) at the given signal-to-noise ratio.
Audio addNoise(const Audio& in, double snrDb, uint32_t seed) {
  Audio out = in;
  std::mt19937 random(seed);
  std::normal_distribution<float> white(0, 1);
  std::vector<float> noise(in.frames());
  float b0 = 0, b1 = 0, b2 = 0;
  for (float& n : noise) {
    const float w = white(random);
    b0 = 0.99765f * b0 + w * 0.0990460f;
    b1 = 0.96300f * b1 + w * 0.2965164f;
    b2 = 0.57000f * b2 + w * 1.0526913f;
    n = b0 + b1 + b2 + w * 0.1848f;
  }
  double signal = 0, power = 0;
  for (float s : in.samples) signal += double(s) * s;
  signal /= double(std::max<size_t>(1, in.samples.size()));
  for (float n : noise) power += double(n) * n;
  power /= double(std::max<size_t>(1, noise.size()));
  const float gain = float(std::sqrt(signal / (power * std::pow(10.0, snrDb / 10.0))));
  for (size_t f = 0; f < in.frames(); ++f) {
    for (uint32_t c = 0; c < in.channels; ++c) out.samples[f * in.channels + c] += gain * noise[f];
  }
  return out;
}

struct Outcome {
  bool matched = false;
  uint32_t track = 0;
  std::string title;
  double offset = 0;
  double skew = 0;
  double firstMatchSeconds = -1;
  float confidence = 0;
  double cpuSeconds = 0;
  double audioSeconds = 0;
  int64_t evaluations = 0;
  Alignment best;  // strongest alignment seen, reported or not
};

Outcome recognise(const std::shared_ptr<const FingerprintIndex>& index,
                  const FingerprintConfig& config, const Audio& audio) {
  Outcome outcome;
  StreamRecognizer recognizer(config, index, "");
  auto sink = [&](const Report& r) {
    if (r.match && !outcome.matched) {
      const MatchedMediaItem& item = r.match->mediaItems.at(0);
      outcome.matched = true;
      outcome.title = item.title.value_or("");
      outcome.offset = item.matchOffset;
      outcome.skew = item.frequencySkew;
      outcome.firstMatchSeconds = r.audioSeconds;
      outcome.confidence = item.confidence.value_or(0);
    }
    if (recognizer.lastAlignment().confidence > outcome.best.confidence) {
      outcome.best = recognizer.lastAlignment();
    }
  };
  const double cpu = threadCpu();
  constexpr size_t kBuffer = 2048;
  for (size_t at = 0; at < audio.frames(); at += kBuffer) {
    recognizer.process(audio.samples.data() + at * audio.channels,
                       std::min(kBuffer, audio.frames() - at), audio.channels, audio.rate, sink);
  }
  recognizer.finish(sink);
  outcome.cpuSeconds = threadCpu() - cpu;
  outcome.audioSeconds = double(audio.frames()) / audio.rate;
  outcome.evaluations = recognizer.evaluations();
  return outcome;
}

struct QueryPlan {
  uint32_t track;  // index position
  double start;
};

struct Condition {
  std::string name;
  double seconds;
  double speed = 1.0;
  double snrDb = 1e9;
};

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename Work>
void parallelFor(size_t count, Work work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  const size_t n = std::max(1u, std::min(12u, std::thread::hardware_concurrency()));
  for (size_t t = 0; t < n; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) work(i);
    });
  }
  for (auto& t : threads) t.join();
}

std::vector<std::string> readList(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

void row(const char* measure, const std::string& goal, const std::string& value, int met) {
  std::printf("| %-44s | %-14s | %-26s | %-4s |\n", measure, goal.c_str(), value.c_str(),
              met < 0 ? ""
              : met   ? "yes"
                      : "NO");
}

std::string format(const char* f, double v) {
  char text[64];
  std::snprintf(text, sizeof text, f, v);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  silenceMediaLibraryLogs();
  std::string catalogPath, unknownList, dumpPath;
  int queries = 60;
  uint32_t seed = 2026;
  bool hundredHours = false;
  double addCpuSeconds = -1;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--catalog")
      catalogPath = value();
    else if (arg == "--unknown")
      unknownList = value();
    else if (arg == "--queries")
      queries = std::atoi(value().c_str());
    else if (arg == "--seed")
      seed = uint32_t(std::atoi(value().c_str()));
    else if (arg == "--hundred-hours")
      hundredHours = true;
    else if (arg == "--dump")
      dumpPath = value();
    else if (arg == "--add-cpu-seconds")
      addCpuSeconds = std::atof(value().c_str());
  }
  FingerprintConfig config;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--set") continue;
    const std::string setting = argv[i + 1];
    const size_t eq = setting.find('=');
    const std::string key = setting.substr(0, eq);
    const double v = std::atof(setting.c_str() + eq + 1);
    if (key == "queryFanOut")
      config.queryFanOut = int(v);
    else if (key == "queryPeaksPerBand")
      config.queryPeaksPerBand = int(v);
    else if (key == "windowSeconds")
      config.windowSeconds = v;
    else if (key == "minEvidence")
      config.minEvidence = int(v);
    else if (key == "minConfidence")
      config.minConfidence = float(v);
    else if (key == "pairLogBinStep")
      config.pairLogBinStep = v;
    else if (key == "evidenceFrames")
      config.evidenceFrames = v;
    else if (key == "confidenceMidpoint")
      config.confidenceMidpoint = v;
    else {
      std::fprintf(stderr, "bench: unknown setting %s\n", key.c_str());
      return 2;
    }
  }
  auto store = CatalogStore::openReadOnly(catalogPath, config);
  auto loaded = store ? (*store)->loadTracks(true) : kavlo::Result<std::vector<CatalogTrack>>(store.error());
  if (!loaded) {
    std::fprintf(stderr, "bench: %s\n", loaded.error().message.c_str());
    return 1;
  }
  std::vector<CatalogTrack> tracks = std::move(*loaded);
  const auto info = (*store)->info();
  std::vector<CatalogTrack> peaksCopy = tracks;
  const double loadStart = wallClock();
  auto index = std::make_shared<const FingerprintIndex>(config, std::move(tracks));
  const double loadSeconds = wallClock() - loadStart;
  const std::vector<CatalogTrack>& catalog = index->tracks();

  // Query plan: random tracks and offsets leaving room for the longest excerpt.
  std::mt19937 random(seed);
  std::vector<QueryPlan> plan;
  while (int(plan.size()) < queries) {
    const uint32_t t = uint32_t(random() % catalog.size());
    const double length = catalog[t].metadata.durationSeconds;
    if (length < 20) continue;
    std::uniform_real_distribution<double> start(0, length - 13);
    plan.push_back({t, std::round(start(random) * 1000) / 1000});
  }
  std::vector<Audio> excerpts(plan.size());
  parallelFor(plan.size(), [&](size_t i) {
    excerpts[i] = decodeExcerpt(catalog[plan[i].track].metadata.sourceFile, plan[i].start, 12.0);
  });

  const std::vector<Condition> conditions = {
      {"clean 3 s", 3},
      {"clean 1 s", 1},
      {"clean 10 s", 10},
      {"noise 0 dB SNR, 10 s", 10, 1.0, 0},
      {"noise -6 dB SNR, 10 s", 10, 1.0, -6},
      {"speed -8 %, 10 s", 10, 0.92},
      {"speed -4 %, 10 s", 10, 0.96},
      {"speed -2 %, 10 s", 10, 0.98},
      {"speed +2 %, 10 s", 10, 1.02},
      {"speed +4 %, 10 s", 10, 1.04},
      {"speed +8 %, 10 s", 10, 1.08},
  };
  std::map<std::string, std::vector<Outcome>> results;
  for (const Condition& c : conditions) {
    std::vector<Outcome> outcomes(plan.size());
    parallelFor(plan.size(), [&](size_t i) {
      Audio audio = excerpts[i];
      if (c.speed != 1.0) audio = changeSpeed(audio, c.speed);
      audio = firstSeconds(audio, c.seconds);
      if (c.snrDb < 1e8) audio = addNoise(audio, c.snrDb, seed + uint32_t(i));
      outcomes[i] = recognise(index, config, audio);
    });
    results[c.name] = std::move(outcomes);
  }

  // Unknown tracks.
  const std::vector<std::string> unknown = readList(unknownList);
  std::vector<Outcome> unknownOutcomes;
  if (!unknown.empty()) {
    std::vector<std::pair<std::string, double>> unknownPlan;
    for (int q = 0; q < queries * 2; ++q) {
      const std::string& file = unknown[size_t(q) % unknown.size()];
      unknownPlan.push_back({file, double(random() % 120)});
    }
    unknownOutcomes.resize(unknownPlan.size());
    parallelFor(unknownPlan.size(), [&](size_t i) {
      const Audio audio = decodeExcerpt(unknownPlan[i].first, unknownPlan[i].second, 10.0);
      unknownOutcomes[i] = recognise(index, config, audio);
    });
    for (size_t i = 0; i < unknownPlan.size(); ++i) {
      if (unknownOutcomes[i].matched) {
        std::fprintf(
            stderr, "false match: %s at %.0f s taken for \"%s\" at %.1f s (confidence %.2f)\n",
            unknownPlan[i].first.c_str(), unknownPlan[i].second, unknownOutcomes[i].title.c_str(),
            unknownOutcomes[i].offset, unknownOutcomes[i].confidence);
      }
    }
  }

  if (!dumpPath.empty()) {
    std::ofstream dump(dumpPath);
    dump << "condition,query,truth,matched,correct,evidence,runnerUp,spanSeconds,confidence\n";
    auto line = [&](const std::string& name, size_t q, int truth, const Outcome& o) {
      dump << '"' << name << "\"," << q << ',' << truth << ',' << o.matched << ','
           << (truth >= 0 && o.matched && o.title == catalog[size_t(truth)].metadata.title) << ','
           << o.best.evidence << ',' << o.best.runnerUp << ','
           << o.best.spanFrames / config.framesPerSecond() << ',' << o.best.confidence << '\n';
    };
    for (const Condition& c : conditions) {
      for (size_t q = 0; q < plan.size(); ++q)
        line(c.name, q, int(plan[q].track), results[c.name][q]);
    }
    for (size_t q = 0; q < unknownOutcomes.size(); ++q) line("unknown", q, -1, unknownOutcomes[q]);
  }

  // The table.
  std::printf(
      "Catalog: %lld tracks, %.2f h; queries: %d per condition at random offsets; unknown: %zu "
      "queries from %zu files\n\n",
      (long long)info->trackCount, info->totalSeconds / 3600, queries, unknownOutcomes.size(),
      unknown.size());
  std::printf("| %-44s | %-14s | %-26s | %-4s |\n", "measure", "goal", "measured", "met");
  std::printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(16, '-').c_str(),
              std::string(28, '-').c_str(), std::string(6, '-').c_str());
  auto correctShare = [&](const std::string& name, double* skewShare) {
    const auto& outcomes = results[name];
    int correct = 0, skewOk = 0;
    for (size_t q = 0; q < outcomes.size(); ++q) {
      const Outcome& o = outcomes[q];
      const bool right = o.matched && o.title == catalog[plan[q].track].metadata.title;
      correct += right;
      const double speed =
          name.find("speed") == 0
              ? (name[6] == '-' ? 1 - std::atof(&name[7]) / 100 : 1 + std::atof(&name[7]) / 100)
              : 1.0;
      if (right && std::abs(o.skew - (speed - 1)) <= 0.002) ++skewOk;
    }
    if (skewShare) *skewShare = 100.0 * skewOk / double(outcomes.size());
    return 100.0 * correct / double(outcomes.size());
  };
  auto accuracyRow = [&](const char* label, const std::string& name, double goal) {
    const double share = correctShare(name, nullptr);
    row(label, format(">= %.0f %%", goal), format("%.1f %% correct", share), share >= goal);
  };
  accuracyRow("clean, 3 s", "clean 3 s", 98);
  accuracyRow("clean, 1 s", "clean 1 s", 70);
  {
    std::vector<double> first;
    for (const Outcome& o : results["clean 10 s"]) {
      if (o.matched) first.push_back(o.firstMatchSeconds);
    }
    const double m = median(first);
    row("median audio to first match (clean stream)", "<= 2 s", format("%.1f s", m), m <= 2.0);
  }
  accuracyRow("noise 0 dB SNR (pink), 10 s", "noise 0 dB SNR, 10 s", 97);
  accuracyRow("noise -6 dB SNR (pink), 10 s", "noise -6 dB SNR, 10 s", 70);
  for (const char* name : {"speed -8 %, 10 s", "speed -4 %, 10 s", "speed -2 %, 10 s",
                           "speed +2 %, 10 s", "speed +4 %, 10 s", "speed +8 %, 10 s"}) {
    double skewShare = 0;
    const double share = correctShare(name, &skewShare);
    row(name, ">= 90 %", format("%.1f %% correct", share), share >= 90);
    row("  of them skew within 0.002", "all", format("%.1f %% of queries", skewShare),
        skewShare >= share - 1e-9);
  }
  {
    std::vector<double> errors;
    for (const char* name : {"clean 3 s", "clean 10 s"}) {
      const auto& outcomes = results[name];
      for (size_t q = 0; q < outcomes.size(); ++q) {
        if (outcomes[q].matched) errors.push_back(std::abs(outcomes[q].offset - plan[q].start));
      }
    }
    std::sort(errors.begin(), errors.end());
    const double med = median(errors);
    const double p95 = errors.empty() ? NAN : errors[size_t(0.95 * double(errors.size() - 1))];
    const double worst = errors.empty() ? NAN : errors.back();
    row("matchOffset error at zero skew (median/p95)", "<= 30 ms",
        format("%.1f ms / ", med * 1000) + format("%.1f ms", p95 * 1000), p95 <= 0.030);
    row("  worst matchOffset error", "", format("%.1f ms", worst * 1000), -1);
  }
  if (!unknownOutcomes.empty()) {
    int matched = 0;
    for (const Outcome& o : unknownOutcomes) matched += o.matched;
    const double share = 100.0 * matched / double(unknownOutcomes.size());
    row("unknown tracks reported as a match, 10 s", "<= 1 %", format("%.1f %%", share), share <= 1);
  }
  {
    double cpu = 0, audio = 0;
    int64_t evaluations = 0;
    for (const Outcome& o : results["clean 10 s"]) {
      cpu += o.cpuSeconds, audio += o.audioSeconds, evaluations += o.evaluations;
    }
    row("recogniser CPU per audio (all queries, parallel)", "<= 3 % core",
        format("%.2f %% of one core", 100 * cpu / audio), cpu / audio <= 0.03);
    row("  work per 1 s window evaluation", "<= 5 ms",
        format("%.2f ms", 1000 * cpu / double(evaluations)), -1);
  }
  {
    // The real threaded session, as the helper runs it, on a minute of the excerpts back to back.
    struct Quiet final : SessionDelegate {
      void didFindMatch(const Match&) override {}
      void didNotFindMatch(const std::optional<std::string>&) override {}
    } quiet;
    FingerprintSessionOptions options;
    options.catalogPath = catalogPath;
    options.blockWhenFull = true;
    auto session = openFingerprintSession(quiet, options);
    double fed = 0;
    for (size_t i = 0; i < excerpts.size() && fed < 60; ++i) {
      const Audio& a = excerpts[i];
      for (size_t at = 0; at + 2048 <= a.frames(); at += 2048) {
        session->matchStreamingBuffer(
            AudioBufferView{a.samples.data() + at * a.channels, 2048, a.channels, a.rate}, {});
      }
      fed += double(a.frames()) / a.rate;
    }
    session->finish();
    const FingerprintSessionStats stats = session->stats();
    const double share = stats.workerCpuSeconds / fed;
    row("streaming session CPU (worker thread)", "<= 3 % core",
        format("%.2f %% of one core", 100 * share), share <= 0.03);
  }
  if (addCpuSeconds > 0 && info->totalSeconds > 0) {
    const double speed = info->totalSeconds / addCpuSeconds;
    row("catalog add speed (per core)", ">= 300x", format("%.0fx real time", speed), speed >= 300);
  }
  row("index load at session start", "", format("%.0f ms", loadSeconds * 1000), -1);
  row("index memory", "", format("%.1f MB", double(index->memoryBytes()) / 1e6), -1);
  if (info->totalSeconds > 0) {
    const double mbPerHour = double(info->fileBytes) / 1e6 / (info->totalSeconds / 3600);
    row("catalog size per hour of audio", "<= 2 MB", format("%.2f MB", mbPerHour), mbPerHour <= 2);
  }

  if (hundredHours) {
    // Copies of the real peaks at pitch shifts beyond the speed range make distinct tracks with
    // real music's statistics.
    std::vector<CatalogTrack> big;
    double seconds = 0;
    std::uniform_real_distribution<float> shift(14, 60);
    for (int copy = 0; seconds < 100 * 3600; ++copy) {
      for (const CatalogTrack& t : peaksCopy) {
        CatalogTrack c = t;
        const float s = copy == 0 ? 0.0f : (random() % 2 ? 1 : -1) * shift(random);
        for (Peak& p : c.peaks) p.logBin = std::clamp(p.logBin + s, 0.0f, 440.0f);
        seconds += t.metadata.durationSeconds;
        big.push_back(std::move(c));
      }
    }
    const double start = wallClock();
    auto bigIndex = std::make_shared<const FingerprintIndex>(config, std::move(big));
    const double buildSeconds = wallClock() - start;
    std::vector<Outcome> outcomes(plan.size());
    parallelFor(plan.size(), [&](size_t i) {
      outcomes[i] = recognise(bigIndex, config, firstSeconds(addNoise(excerpts[i], 0, 5), 10));
    });
    double cpu = 0, audio = 0;
    int64_t evaluations = 0;
    int correct = 0;
    for (size_t q = 0; q < outcomes.size(); ++q) {
      cpu += outcomes[q].cpuSeconds, audio += outcomes[q].audioSeconds;
      evaluations += outcomes[q].evaluations;
      correct += outcomes[q].matched && outcomes[q].title == catalog[plan[q].track].metadata.title;
    }
    const double perEvaluation = 1000 * cpu / double(evaluations);
    std::printf("\nSynthetic %.0f-hour index (%zu tracks, %.0f MB in memory, built in %.1f s):\n",
                seconds / 3600, bigIndex->tracks().size(), double(bigIndex->memoryBytes()) / 1e6,
                buildSeconds);
    row("work per 1 s window evaluation, 100 h", "<= 5 ms", format("%.2f ms", perEvaluation),
        perEvaluation <= 5);
    row("recogniser CPU per audio, 100 h", "<= 3 % core",
        format("%.2f %% of one core", 100 * cpu / audio), cpu / audio <= 0.03);
    row("noise 0 dB, 10 s, 100 h index", ">= 97 %",
        format("%.1f %% correct", 100.0 * correct / double(outcomes.size())),
        100.0 * correct / double(outcomes.size()) >= 97);
  }
  return 0;
}
