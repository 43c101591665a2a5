// Accuracy and cost of the recogniser on real recorded music, for one data column at a time, and
// the table of goals over the columns.
//
//   kavlo-recognition-bench measure --column NAME --catalog BASE --catalog-key KEY
//       --unknown LIST --cache DIR --tool PATH --helper PATH --out FILE
//       [--add-cpu-seconds S] [--quick] [--queries N] [--unknown-queries N] [--changes N]
//       [--large-hours H] [--threads T] [--seed S] [--memory-mb M] [--row-seconds S]
//   kavlo-recognition-bench table NAME=FILE...
//
// BASE is a catalog of the column's real tracks, made by the catalog tool; LIST holds the
// column's tracks kept out of it (unknown music), one path a line. `measure` grows BASE into
// larger catalogs with distinct transformed copies of its tracks (cached under DIR), builds the
// query conditions (cached too), runs them and the real executables, and writes one figure a
// line to FILE; `table` prints every goal next to the figures of each column.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/recognition/bench_support.h"
#include "bench/recognition/recogniser_access.h"
#include "bench/recognition/shared_audio.h"

using namespace kavlo::bench;
namespace fs = std::filesystem;

namespace {

// Filled by main from the command line and then passed around unchanged. The defaults are the
// full-size run: each goal row measured with less than it asks for gets a partial mark, which the
// table shows as a star.
struct Options {
  std::string column, catalog, catalogKey, unknownList, foreignList, cacheDir, tool, helper, out;
  std::string hashing;  // the grown catalogs' kind (pairs, guided); empty: the build's default
  // Negative stands for "not given": measure writes an add_speed figure only when this is above
  // zero.
  double addCpuSeconds = -1;
  bool quick = false;
  // Makes measure stop with success once the catalogs are cached; no figures file is written then.
  bool catalogsOnly = false;
  int queries = 100;
  int unknownQueries = 500;
  // Pairs for each of the two lengths of X, so 40 means 80 joined recordings in total.
  int changes = 40;
  double largeHours = 1000;
  int threads = 4;
  uint32_t seed = 2026;
  // Used in two ways: as the limit given to runProgram for the `match` and helper runs, and as the
  // headroom the forked child gets on top of this process's own size and the catalog's size.
  double memoryMegabytes = 4096;
  // Time budget of one row on a large catalog. The parent waits longer for the child that runs
  // these rows: 3 x 300 + 900 = 1,800 s with the default.
  double rowSeconds = 300;
};

// Takes exactly one double, so the format must hold one floating-point conversion and no other.
// Texts with several numbers are joined from several calls, and counts are cast to double first.
// Anything past 95 characters is cut off.
std::string text(const char* format, double v) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, format, v);
  return buffer;
}

// The switch lies at 9.95 because one decimal would round from there on to "10.0 h": 9.94 gives
// "9.9 h", 9.96 gives "10 h".
std::string hoursText(double hours) {
  return text(hours < 9.95 ? "%.1f h" : "%.0f h", hours);
}

// `since` is a wallClock() reading taken when the step began. The line goes to stderr, apart from
// the figures.
void phase(const Options& o, const char* what, double since) {
  std::fprintf(stderr, "[%s] %s: %.1f s\n", o.column.c_str(), what, wallClock() - since);
}

// ---------------------------------------------------------------- figures file

class Figures {
 public:
  // partial: measured at a smaller size or with fewer queries than the goal states.
  void put(const std::string& key, double value, const std::string& shown, bool partial = false) {
    // One figure is key, value, partial flag and shown text, separated by tabs, and table reads
    // the fields back in this order. Infinity is written as "nan" as well, so a median over mostly
    // missed queries counts as no number. The shown text comes last and must not hold a line
    // break.
    lines_ << key << '\t' << (std::isfinite(value) ? text("%.6g", value) : "nan") << '\t'
           << (partial ? 1 : 0) << '\t' << shown << '\n';
    // Echoed at once, also from the forked child, so progress can be followed before anything is
    // saved.
    std::fprintf(stderr, "  %-22s %s\n", key.c_str(), shown.c_str());
  }
  // A line another process wrote with save, taken as it is.
  void putLine(const std::string& line) { lines_ << line << '\n'; }
  // Writes all lines gathered so far and replaces the file, so it can be called again as more
  // figures arrive; the child in measure does that after each stage.
  bool save(const std::string& path) const {
    std::ofstream out(path);
    out << lines_.str();
    return bool(out);
  }

 private:
  // Held in memory until save. A forked child works on its own copy, so its figures reach the
  // parent only through a file.
  std::ostringstream lines_;
};

// ---------------------------------------------------------------- catalogs

struct Catalog {
  // The hours below are read back from the finished catalog, not copied from the size asked for,
  // so they may exceed it by part of a track.
  std::string path;
  double hours = 0;
  int64_t tracks = 0;
};

// The size the goals name.
bool fullSize(const Catalog& c) {
  // One hour of slack below 1,000, so that a small difference in the summed track lengths does not
  // mark a full-size row as partial.
  return c.hours >= 999;
}

double catalogMegabytes(const std::string& path) {
  // The catalog file and everything its store keeps beside it (logs, index files).
  const fs::path p(path);
  // Errors go into ec and do not throw: a folder that cannot be listed adds nothing to the sum.
  double bytes = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(p.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // A prefix test: rfind from position 0 can only find the name at the very start. For
    // "catalog.sqlite" it takes in "catalog.sqlite-wal" and a folder "catalog.sqlite.x", so no
    // second catalog whose name begins the same way may lie in this folder.
    if (name.rfind(p.filename().string(), 0) != 0) continue;
    if (entry.is_regular_file(ec)) bytes += double(entry.file_size(ec));
    if (entry.is_directory(ec)) {
      for (const auto& inner : fs::recursive_directory_iterator(entry.path(), ec)) {
        if (inner.is_regular_file(ec)) bytes += double(inner.file_size(ec));
      }
    }
  }
  // Decimal megabytes, 1,000,000 bytes each.
  return bytes / 1e6;
}

// The k-th transformed track: a real track shifted by 2 to 6 semitones either way, warped, and
// cut into shuffled segments of 8 to 20 s. Deterministic in (k, seed).
ReferenceTrack variant(const std::vector<ReferenceTrack>& real, size_t k, uint32_t seed) {
  // Each k gets a generator of its own, so variant k can be made without making the ones before
  // it. The multiplier keeps neighbouring seeds apart: seed 2026 starts at 16,043,894, and seed
  // 2027 only meets the same values at 7,919 tracks further on.
  std::mt19937 random(seed * 7919u + uint32_t(k));
  std::uniform_real_distribution<double> semitones(2.0, 6.0), segment(8.0, 20.0);
  // Goes round the real tracks: with 50 of them, k = 3, 53 and 103 all come from real[3]. measure
  // uses this to find siblings. `real` must not be empty and must come in a repeatable order, or k
  // would name another track in the next run.
  const ReferenceTrack& source = real[k % real.size()];
  // Sign and size are drawn apart, so the shift lies between -6 and -2 or between 2 and 6 and
  // never close to zero, where the copy would resemble its source.
  const double shift = (random() % 2 ? 1 : -1) * semitones(random);
  const std::string name = fs::path(source.sourceFile).filename().string();
  // The variant's title is not among the real titles, which is how the unknown-music rows tell a
  // transformed track from a real one. The number in the path keeps two variants of one source
  // apart; no such file exists on disk.
  return transformTrack(source, shift, segment(random), uint32_t(random()),
                        source.title + " (variant " + std::to_string(k) + ")",
                        "/kavlo-bench/variant-" + std::to_string(k) + "/" + name);
}

// Copies a catalog file and everything its store keeps beside it (logs, index folder) to `to`.
void copyCatalog(const std::string& from, const std::string& to) {
  // Only the ending after this stem is carried over, so the copy can have another name:
  // "music.db-wal" copied to ".../catalog.sqlite" becomes ".../catalog.sqlite-wal". Files are
  // copied one by one, so nothing may write to the source meanwhile. A failure throws.
  const std::string stem = fs::path(from).filename().string();
  for (const auto& entry : fs::directory_iterator(fs::path(from).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(stem, 0) != 0) continue;
    fs::copy(entry.path(), to + name.substr(stem.size()), fs::copy_options::recursive);
  }
}

// A cached catalog of the same tracks and peaks under another index scheme, if any.
std::string sameTracksOtherScheme(const std::string& cacheDir, const std::string& tracksKey) {
  // With a cache folder that cannot be listed the loop has no turns and the result is empty, which
  // the caller takes as "file the tracks anew".
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cacheDir, ec)) {
    const std::string folder = entry.path().string();
    if (entry.path().filename().string().rfind("catalog-", 0) != 0) continue;
    // growCatalogs writes this key only after the catalog beside it is finished, so a folder left
    // half filled by an interrupted run does not match.
    const std::vector<std::string> key = readLines(folder + "/tracks-key.txt");
    if (!key.empty() && key[0] == tracksKey && fs::exists(folder + "/catalog.sqlite"))
      return folder + "/catalog.sqlite";
  }
  return "";
}

// Catalogs of the given sizes (ascending), each the base catalog plus as many transformed
// tracks as make up the size; built once and cached, each from the previous one. A catalog is
// keyed by its tracks (the base's peaks, the seed, the size) and by the index scheme, so that a
// change of hashing never reuses a stale index: a cached catalog of the same tracks under
// another scheme is copied and reindexed by the catalog tool, which is much faster than filing
// its tracks again.
std::vector<Catalog> growCatalogs(const Options& o, const std::vector<double>& sizes) {
  // Holds the sizes finished so far, in order. Each failure below returns it short, and measure
  // notices by comparing its length with the number of sizes.
  std::vector<Catalog> out;
  std::string error;
  const auto base = summariseCatalog(o.catalog, error);
  if (!base) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return out;
  }
  std::vector<ReferenceTrack> real = readReferenceTracks(o.catalog, error);
  if (real.empty()) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return out;
  }
  // In the order of their files: the catalog tool files tracks in the order they finish.
  std::sort(real.begin(), real.end(), [](const ReferenceTrack& a, const ReferenceTrack& b) {
    // The title settles ties between tracks of one file. The order decides which source variant k
    // is made from, so cached catalogs are only comparable between runs if it stays the same.
    return std::tie(a.sourceFile, a.title) < std::tie(b.sourceFile, b.title);
  });
  const std::string peaks = peaksDigest(real);
  const std::string scheme = indexScheme(o.hashing);
  std::string previous = o.catalog;
  for (double hours : sizes) {
    const double started = wallClock();
    // Names the content alone, for example "catalog v4 <digest> 2026 1000.0". The index scheme is
    // left out so that sameTracksOtherScheme can find the same tracks under another one. A change
    // in how variants are made must change this text, or old catalogs are taken for new ones.
    const std::string tracksKey =
        "catalog v4 " + peaks + " " + std::to_string(o.seed) + " " + text("%.1f", hours);
    // The folder name covers both the tracks and the scheme, so the same tracks under two schemes
    // lie side by side.
    const std::string folder = o.cacheDir + "/catalog-" + hexKey(tracksKey + " | " + scheme);
    const std::string path = folder + "/catalog.sqlite";
    // Searched for only when the wanted scheme is not cached yet.
    const std::string reusable =
        fs::exists(path) ? "" : sameTracksOtherScheme(o.cacheDir, tracksKey);
    if (!fs::exists(path) && !reusable.empty()) {
      // The catalog is built under a ".part" name and renamed when complete, so a folder with the
      // final name is always a finished one. Leftovers of an interrupted run are cleared first.
      // The name is fixed, so two runs must not make the same catalog in one cache at the same
      // time.
      const std::string scratch = folder + ".part";
      fs::remove_all(scratch);
      fs::create_directories(scratch);
      copyCatalog(reusable, scratch + "/catalog.sqlite");
      ProgramLimits limits;
      limits.timeoutSeconds = 7200;
      std::vector<std::string> reindex = {o.tool, "--catalog", scratch + "/catalog.sqlite",
                                          "reindex"};
      // Without a kind the tool is left to its own default, in the same way as an empty kind is
      // passed to indexScheme and CatalogFiler::open.
      if (!o.hashing.empty()) reindex.insert(reindex.end(), {"--hashing", o.hashing});
      // The error file lies in the scratch folder, so after a failure it can still be read there
      // until the next attempt clears it.
      const ProgramRun run = runProgram(reindex, limits, {}, scratch + "/reindex-errors.txt");
      if (run.status != 0) {
        std::fprintf(
            stderr, "bench: reindexing a copy of %s failed (%s)\n", reusable.c_str(),
            run.timedOut ? "time limit" : ("status " + std::to_string(run.status)).c_str());
        return out;
      }
      // The temporary stream is closed at the end of this statement, so the key is written out
      // before the rename makes the folder visible.
      std::ofstream(scratch + "/tracks-key.txt") << tracksKey << "\n";
      fs::rename(scratch, folder);
      phase(o, ("reindexed the " + hoursText(hours) + " catalog from a copy").c_str(), started);
    }
    if (!fs::exists(path)) {
      std::fprintf(stderr, "[%s] making %s (%s)\n", o.column.c_str(), folder.c_str(),
                   tracksKey.c_str());
      const std::string scratch = folder + ".part";
      fs::remove_all(scratch);
      fs::create_directories(scratch);
      // `previous` is the next smaller catalog, or the base for the first size, which is why the
      // sizes must ascend: the 1,000 h catalog starts from the 100 h one and files only the
      // difference.
      copyCatalog(previous, scratch + "/catalog.sqlite");
      auto current = summariseCatalog(scratch + "/catalog.sqlite", error);
      // Given the kind, this first converts the copy if it is of another one; the base may have
      // been made with other hashing.
      auto filer = CatalogFiler::open(scratch + "/catalog.sqlite", error, o.hashing);
      if (!current || !filer) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return out;
      }
      double have = current->hours * 3600;
      // Goes on counting where the copied catalog stopped: with 200 base tracks and 650 in the
      // copy, the next variant is 450. The content of a size thus does not depend on the steps it
      // was reached by. Filing ends with the first track that reaches the size; a base that is
      // already larger gets none.
      for (size_t k = size_t(current->tracks - base->tracks); have < hours * 3600; ++k) {
        const ReferenceTrack t = variant(real, k, o.seed);
        if (!filer->fileTrack(t, error)) {
          std::fprintf(stderr, "bench: %s\n", error.c_str());
          return out;
        }
        have += t.seconds;
      }
      // Lets go of the store before its folder is renamed under it.
      filer.reset();
      std::ofstream(scratch + "/tracks-key.txt") << tracksKey << "\n";
      fs::rename(scratch, folder);
      phase(o, ("made the " + hoursText(hours) + " catalog").c_str(), started);
    }
    // Read back for cached and new catalogs alike, so that the texts name the real size.
    const auto summary = summariseCatalog(path, error);
    if (!summary) {
      std::fprintf(stderr, "bench: %s\n", error.c_str());
      return out;
    }
    out.push_back({path, summary->hours, summary->tracks});
    previous = path;
  }
  return out;
}

// ---------------------------------------------------------------- queries and conditions

struct Query {
  // Path of the real recording. `start` is in seconds and rounded to milliseconds where queries
  // are drawn, the precision the cache keys are written with.
  std::string file;
  std::string title;  // expected title; empty for unknown music
  double start = 0;
};

// `key` names the figure, links it to its row in kGoals and is part of the audio cache key.
// Changing a setting under an unchanged key would bring back the old cached audio, so the key or
// the version in conditioned must change with it. measure fills the fields by position, so their
// order matters.
struct Condition {
  std::string key;
  double seconds = 10;
  double speed = 1;     // sox speed (pitch and tempo together)
  double tempo = 1;     // sox tempo (pitch kept)
  // NAN switches a noise off, since 0 dB is a setting that is really used.
  double pinkDb = NAN;  // pink noise SNR
  double roomDb = NAN;  // babble SNR, then reverb and the band limit
  bool gsm = false;
};

// Turns queries into audio by way of the file cache. Both methods leave the members unchanged, and
// measure calls them from several threads on one object.
class AudioMaker {
 public:
  // The cache is kept by reference and must outlive the maker; the babble is owned.
  AudioMaker(const FileCache& cache, Audio babble) : cache_(cache), babble_(std::move(babble)) {}

  Audio excerpt(const Query& q, double seconds) const {
    // Keyed by path, start and length, not by the file's content: a recording replaced under the
    // same path still gives the old excerpt.
    const std::string key =
        "excerpt " + q.file + " " + text("%.3f", q.start) + " " + text("%.3f", seconds);
    if (auto cached = cache_.readAudio(key, kRate)) return *cached;
    Audio audio = decodeWithFfmpeg(q.file, q.start, seconds, kRate);
    // A failed decode is not cached, so it is tried again next time. The caller then gets empty
    // audio.
    if (!audio.samples.empty()) cache_.writeAudio(key, audio);
    return audio;
  }

  // The order of the steps is part of the condition: speed or tempo, cut to length, babble, reverb
  // and band limit, GSM, pink noise. Babble comes before the reverb, so music and voices pass
  // through the same room.
  Audio conditioned(const Query& q, const Condition& c, uint32_t seed) const {
    // Only results that went through an outside program are worth caching. Clean and pink-noise
    // audio is made afresh from the cached excerpt each time.
    const bool viaSox = c.speed != 1 || c.tempo != 1 || std::isfinite(c.roomDb) || c.gsm;
    const std::string key = "condition v1 " + q.file + " " + text("%.3f", q.start) + " " + c.key;
    if (viaSox) {
      if (auto cached = cache_.readAudio(key, kRate)) return *cached;
    }
    // Enough source material for the wanted length after speeding up, plus half a second: at speed
    // +8 % it takes 10 x 1.08 + 0.5 = 11.3 s, which plays in about 10.5 s. Slowing down lengthens
    // the audio, so max keeps the factor at 1.
    Audio audio = excerpt(q, c.seconds * std::max(1.0, c.speed * c.tempo) + 0.5);
    if (audio.samples.empty()) return audio;
    if (c.speed != 1) {
      // In sox, speed works by changing the sample rate, and the rate effect resamples to the
      // working rate again. The "16000" must stay equal to kRate.
      audio = soxEffects(audio, {"speed", text("%.4f", c.speed), "rate", "16000"}, cache_.folder());
    }
    if (c.tempo != 1)
      audio = soxEffects(audio, {"tempo", "-m", text("%.4f", c.tempo)}, cache_.folder());
    // Cut after the speed change, so that all conditions of one length give the recogniser equally
    // much to hear, and before the noise, which is mixed only into what stays.
    audio = firstSeconds(audio, c.seconds);
    if (std::isfinite(c.roomDb)) {
      audio = addNoise(audio, babble_, c.roomDb, seed);
      // sinc 120-7000 passes 120 to 7,000 Hz, a little less than the 8,000 Hz that 16 kHz audio
      // can hold.
      audio = soxEffects(audio, {"reverb", "50", "50", "100", "sinc", "120-7000"}, cache_.folder());
    }
    if (c.gsm) audio = gsmRoundTrip(audio, cache_.folder());
    if (viaSox && !audio.samples.empty()) cache_.writeAudio(key, audio);
    // Added after the cache write, so noise is never part of what is stored here. It depends on
    // the seed, which callers derive from the query's number, so the noise is repeatable.
    if (std::isfinite(c.pinkDb)) audio = addPinkNoise(audio, c.pinkDb, seed);
    return audio;
  }

  // Sample rate in Hz of all query audio and of the babble.
  static constexpr double kRate = 16000;

 private:
  const FileCache& cache_;
  Audio babble_;
};

// ffprobe is told to print the bare number. The result is 0 when it fails or prints no number, and
// measure then drops the file as too short.
double fileSeconds(const std::string& file) {
  ProgramLimits limits;
  limits.timeoutSeconds = 60;
  const ProgramRun run = runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                     "-of", "default=nw=1:nk=1", file},
                                    limits);
  return run.status == 0 ? std::atof(run.output.c_str()) : 0;
}

// Points into l.reports, so it is valid only while `l` lives unchanged; null when nothing matched.
// The title is not looked at: the first match may name the wrong track, and the caller has to
// check.
const Heard* firstMatch(const Listening& l) {
  for (const Heard& h : l.reports) {
    if (h.match) return &h;
  }
  return nullptr;
}

// The divisor is at least 1, so an empty set shows as "0.0 % (0/0)" and not as a division by zero.
std::string shareText(int good, size_t of) {
  return text("%.1f %%", 100.0 * good / double(std::max<size_t>(1, of))) + " (" +
         std::to_string(good) + "/" + std::to_string(of) + ")";
}

// ---------------------------------------------------------------- the real executables

std::string lineType(const std::string& line) {
  // Looks for the exact spelling without blanks; the 8 added below is the length of the searched
  // text. A line {"type":"match"} gives "match", a line without the field gives an empty string.
  const size_t at = line.find("\"type\":\"");
  if (at == std::string::npos) return "";
  const size_t end = line.find('"', at + 8);
  return line.substr(at + 8, end - at - 8);
}

// Tells "listened and knew nothing" from "could not use the catalog": only a no-match line with an
// explicit empty error is a real answer. One that lacks the field counts as an error too.
bool noMatchWithError(const std::string& line) {
  return lineType(line) == "no-match" && line.find("\"error\":\"\"") == std::string::npos;
}

struct ToolFigure {
  bool ok = false;
  double value = NAN;
  std::string why;       // when not ok; when partial, what the figure lacks
  bool partial = false;  // ok, but with less than the row asks for
};

// The time limit is asked first, because a run stopped for it also has a status that would
// otherwise be reported as the cause.
std::string failureText(const ProgramRun& run, const ProgramLimits& limits) {
  if (run.timedOut) return text("not done in %.0f s", limits.timeoutSeconds);
  // Follows the shell's convention of 128 plus the signal number: 137 reads as signal 9.
  if (run.status >= 128) {
    return "killed by signal " + std::to_string(run.status - 128) +
           text(" (address space limit %.0f MB)", limits.memoryMegabytes);
  }
  return "exit status " + std::to_string(run.status);
}

// The launch of a process started as the helper is (kavlo-recognition-launch-probe, beside the
// catalog tool): from just before its start until its recogniser can evaluate, median of runs,
// with the median of each part (process start and libraries, index open, recogniser made).
struct LaunchFigure {
  bool ok = false;
  // All in milliseconds. `ready` and `entered` count from the stamp taken before the fork,
  // `opened` is the length of the index open alone. Each is a median of its own, so the parts need
  // not add up to the whole.
  double ready = NAN, entered = NAN, opened = NAN;
  std::string why;
};

LaunchFigure timeLaunch(const Options& o, const Catalog& c, int runs) {
  const std::string probe =
      (fs::path(o.tool).parent_path() / "kavlo-recognition-launch-probe").string();
  std::vector<double> ready, entered, opened;
  for (int r = 0; r < runs; ++r) {
    int out[2];
    if (pipe(out) != 0) return {false, NAN, NAN, NAN, "no pipe"};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds of the monotonic clock, which all processes of the machine share, so the probe
    // can subtract this stamp from its own readings. It is taken before the fork so that process
    // creation and library loading count.
    const std::string stamp = std::to_string(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
    const pid_t child = fork();
    if (child == 0) {
      // The pipe becomes the probe's standard output. Both original ends are then closed, as the
      // copy on descriptor 1 is enough.
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      execl(probe.c_str(), probe.c_str(), c.path.c_str(), stamp.c_str(), (char*)nullptr);
      // Reached only if the probe could not be started. _exit skips the exit handlers and stream
      // buffers inherited from the parent, and the non-zero status makes the parent report a
      // failure.
      _exit(127);
    }
    // The parent must give up its write end, or the read loop below would never see the end of the
    // output.
    close(out[1]);
    std::string said;
    char buffer[256];
    // Reads to the end before waiting for the child, so a probe with much to say cannot block on a
    // full pipe.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    // Also catches a fork that failed: child is then -1, nothing was read, and waitpid is not
    // called.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return {false, NAN, NAN, NAN, "the launch probe could not use the catalog"};
    }
    double e = NAN, i = NAN, d = NAN;
    if (std::sscanf(said.c_str(), "%lf\t%lf\t%lf", &e, &i, &d) != 3)
      return {false, NAN, NAN, NAN, "the launch probe printed no times"};
    // A probe line of 12, 15 and 20 gives entered 12, opened 15 - 12 = 3 and ready 20.
    entered.push_back(e);
    opened.push_back(i - e);
    ready.push_back(d);
  }
  return {true, median(ready), median(entered), median(opened), ""};
}

// Wall time of `match` on the excerpt (status 0 or 3 both count: the tool ran).
ToolFigure timeMatch(const Options& o, const Catalog& c, const std::string& wav, int runs,
                     double timeout) {
  std::vector<double> walls;
  ProgramLimits limits;
  limits.timeoutSeconds = timeout;
  limits.memoryMegabytes = o.memoryMegabytes;
  for (int r = 0; r < runs; ++r) {
    const ProgramRun run = runProgram({o.tool, "--catalog", c.path, "match", wav}, limits);
    // One unusable run ends the whole figure, so a median never mixes good and failed runs.
    const bool usable = (run.status == 0 || run.status == 3) && !run.timedOut;
    bool failed = false;
    for (const auto& [t, line] : run.lines) failed |= noMatchWithError(line);
    if (!usable || failed)
      return {false, NAN, failed ? "the catalog could not be used" : failureText(run, limits)};
    // Measured around the whole process, so program start and catalog open are included.
    walls.push_back(run.wallSeconds);
  }
  return {true, median(walls), ""};
}

// The helper's private anonymous resident memory, sampled while it hears the music of `wav`
// (played into the private sound server's microphone sink), until it has printed four match or
// no-match lines.
ToolFigure helperMemory(const Options& o, const Catalog& c, const std::string& wav,
                        double timeout) {
  ProgramLimits limits;
  limits.timeoutSeconds = timeout;
  limits.memoryMegabytes = o.memoryMegabytes;
  limits.sampleMemory = true;
  int heard = 0;
  bool failed = false;
  // Called for each line the helper prints; returning true ends the run. An error line stops it at
  // once, otherwise the fourth evaluation does. It writes to the local counters by reference,
  // which are read after runProgram has returned.
  limits.stopAfterLine = [&](const std::string& line) {
    const std::string type = lineType(line);
    if (noMatchWithError(line)) failed = true;
    if (type == "match" || type == "no-match") ++heard;
    return failed || heard >= 4;
  };
  // The shell becomes the helper (exec), so the sampled process is the helper itself.
  const std::string script =
      "(sleep 1; paplay --device=kavlo_mic \"$1\") >/dev/null 2>&1 & exec \"$0\" --duration " +
      text("%.0f", timeout + 5);
  // Helper and recording are passed as $0 and $1, so their paths need no quoting inside the
  // script. The helper is told to run 5 s longer than the limit, so the limit or the fourth
  // evaluation ends it and not its own clock. The environment variable points it at the catalog
  // under test.
  const ProgramRun run = runProgram({"sh", "-c", script, o.helper, wav}, limits,
                                    {"KAVLO_RECOGNITION_CATALOG=" + c.path});
  if (failed) return {false, NAN, "the helper could not use the catalog"};
  // Without a single evaluation the memory says nothing about recognising, so it counts as a
  // failure, with the last line (up to 80 characters) and the memory so far as the explanation.
  if (heard == 0) {
    std::string last = run.lines.empty() ? "no output" : run.lines.back().second;
    return {false, run.maxRssAnonMegabytes,
            text("no evaluation within %.0f s", timeout) + " (last line: " + last.substr(0, 80) +
                ")" + text(", %.0f MB by then", run.maxRssAnonMegabytes)};
  }
  // Fewer evaluations than asked for: the memory so far, a lower bound.
  if (heard < 4)
    return {true, run.maxRssAnonMegabytes,
            text("at least; %.0f of 4 evaluations", double(heard)) + text(" in %.0f s", timeout),
            true};
  return {true, run.maxRssAnonMegabytes, ""};
}

// ---------------------------------------------------------------- in-process recognition

double selfVirtualMegabytes() {
  // The kernel gives VmSize in kB, so dividing by 1,024 yields units of 1,048,576 bytes, the same
  // as the child multiplies by when it sets its limit. The result is 0 if the line is missing.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::atof(line.c_str() + 7) / 1024.0;
  }
  return 0;
}

// Runs a column in a fixed order: catalogs, accuracy and costs on the small catalog in this
// process, the large catalog in a forked child, the real executables, then adding, removing and
// disk size. A row that fails becomes a figure without a number and the run goes on. Only missing
// catalogs, too few tracks or an unwritable output end it with 1.
int measure(const Options& o) {
  const double begin = wallClock();
  Figures figures;
  FileCache cache(o.cacheDir + "/audio");
  std::string error;

  // Catalogs: 10 h and the large size, with 100 h in between to fall back on.
  std::vector<double> sizes = {10};
  // 1,000 h gives the sizes 10, 100 and 1,000; 50 h gives 10 and 50; 10 h or less leaves only the
  // 10 h catalog, and the large rows then say "not measured".
  if (o.largeHours > 100) sizes.push_back(100);
  if (o.largeHours > 10) sizes.push_back(o.largeHours);
  double t = wallClock();
  const std::vector<Catalog> catalogs = growCatalogs(o, sizes);
  if (catalogs.size() != sizes.size()) return 1;
  phase(o, "catalogs ready", t);
  if (o.catalogsOnly) return 0;
  {
    // How distinct the transformed tracks are: the landmark hashes one shares with its source
    // and with the closest of 30 other tracks made from the same source, beside two unrelated
    // real tracks.
    const std::vector<ReferenceTrack> tracks = readReferenceTracks(o.catalog, error);
    std::vector<double> withSource, withSibling, unrelated;
    // At most eight tracks, of which the last serves only as the unrelated neighbour of the one
    // before, so there are up to seven samples.
    const size_t n = std::min<size_t>(tracks.size(), 8);
    for (size_t i = 0; i + 1 < n; ++i) {
      const ReferenceTrack a = variant(tracks, i, o.seed);
      withSource.push_back(100 * sharedHashShare(a, tracks[i]));
      double closest = 0;
      // Adding multiples of the track count keeps the source the same and changes only the
      // variant: with 50 tracks, i = 3 is compared with 53, 103 and so on.
      for (size_t m = 1; m <= 30; ++m)
        closest =
            std::max(closest, sharedHashShare(a, variant(tracks, i + m * tracks.size(), o.seed)));
      withSibling.push_back(100 * closest);
      unrelated.push_back(100 * sharedHashShare(tracks[i], tracks[i + 1]));
    }
    figures.put("variant_overlap", median(withSibling),
                text("%.1f %% with its source, ", median(withSource)) +
                    text("%.1f %% with the closest sibling; ", median(withSibling)) +
                    text("real tracks %.1f %%", median(unrelated)));
  }
  const Catalog& small = catalogs.front();
  const auto baseSummary = summariseCatalog(o.catalog, error);

  // Real tracks to query, with their titles and lengths.
  std::vector<ReferenceTrack> real = readReferenceTracks(o.catalog, error);
  // Queries pick tracks by position, so the same seed repeats the same queries only in a fixed
  // order.
  std::sort(real.begin(), real.end(), [](const ReferenceTrack& a, const ReferenceTrack& b) {
    return std::tie(a.sourceFile, a.title) < std::tie(b.sourceFile, b.title);
  });
  // Query starts are drawn from 0 to the length minus up to 20 s, so a minimum of 30 s keeps at
  // least 10 s to choose from.
  real.erase(std::remove_if(real.begin(), real.end(),
                            [](const ReferenceTrack& r) { return r.seconds < 30; }),
             real.end());
  if (real.size() < 2) {
    std::fprintf(stderr, "bench: the catalog holds fewer than two tracks of 30 s or more\n");
    return 1;
  }
  // One generator serves the queries, the track changes and the unknown music, in this order. An
  // extra draw anywhere shifts all later choices, and their excerpts are then no longer found in
  // the cache.
  std::mt19937 random(o.seed);
  // `room` is the time that must be left after the start. 15 s covers the longest condition, which
  // takes 11.3 s of source audio.
  auto knownQuery = [&](size_t track, double room) {
    const ReferenceTrack& r = real[track];
    std::uniform_real_distribution<double> start(0, r.seconds - room);
    return Query{r.sourceFile, r.title, std::round(start(random) * 1000) / 1000};
  };
  std::vector<Query> plan;
  // The same places are used under every condition, so the accuracy rows differ only by what was
  // done to the audio.
  for (int q = 0; q < o.queries; ++q) plan.push_back(knownQuery(random() % real.size(), 15));

  t = wallClock();
  AudioMaker maker(cache, makeBabble(cache, 120, AudioMaker::kRate));
  phase(o, "babble ready", t);

  t = wallClock();
  std::unique_ptr<Recogniser> recogniser;
  recogniser = Recogniser::open(small.path, error);
  if (!recogniser) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  phase(o, ("opened the " + hoursText(small.hours) + " catalog in this process").c_str(), t);

  // Accuracy under each condition, 10 h catalog.
  std::vector<Condition> conditions = {
      {"clean3", 3},
      {"clean1", 1},
      {"clean10", 10},
      {"pink0", 10, 1, 1, 0},
      {"pink-6", 10, 1, 1, -6},
      {"room5", 10, 1, 1, NAN, 5},
      {"room0", 10, 1, 1, NAN, 0},
      {"gsm", 10, 1, 1, NAN, NAN, true},
  };
  // -8 becomes the factor 0.92 and the key "speed-8"; the forced sign makes keys such as
  // "speed+4", as kGoals spells them.
  for (double s : {-8.0, -4.0, -2.0, 2.0, 4.0, 8.0}) {
    conditions.push_back({text("speed%+.0f", s), 10, 1 + s / 100});
  }
  for (double s : {-8.0, 8.0}) conditions.push_back({text("tempo%+.0f", s), 10, 1, 1 + s / 100});
  std::vector<std::string> leftOut;
  if (o.quick) {
    for (const Condition& c : conditions) leftOut.push_back(c.key);
    const std::vector<std::string> keep = {"clean3", "clean1",  "clean10", "pink0",
                                           "room5",  "speed+4", "tempo+8"};
    // The order of what stays is kept, so conditions[2] is "clean10" with and without --quick. The
    // child for the large catalog relies on that position, and the first-match row needs the
    // condition to be present.
    conditions.erase(std::remove_if(conditions.begin(), conditions.end(),
                                    [&](const Condition& c) {
                                      return std::find(keep.begin(), keep.end(), c.key) ==
                                             keep.end();
                                    }),
                     conditions.end());
    for (const Condition& c : conditions) {
      leftOut.erase(std::remove(leftOut.begin(), leftOut.end(), c.key), leftOut.end());
    }
  }
  // A figure without a number, so that the table gives the reason instead of "not measured".
  for (const std::string& key : leftOut) figures.put(key, NAN, "left out by --quick");

  t = wallClock();
  // Makes the audio ahead of the recognition below. One index covers both loops: with 100 queries,
  // 205 is query 5 under condition 2. The seed follows the query alone and must be formed as it is
  // there. 1e300 as the deadline means none.
  parallelFor(plan.size() * conditions.size(), o.threads, 1e300, [&](size_t i) {
    maker.conditioned(plan[i % plan.size()], conditions[i / plan.size()],
                      o.seed + uint32_t(i % plan.size()));
  });
  phase(o, "query audio ready", t);

  t = wallClock();
  std::map<std::string, std::vector<Listening>> heard;
  std::vector<double> evaluations10;
  for (const Condition& c : conditions) {
    std::vector<Listening> results(plan.size());
    parallelFor(plan.size(), o.threads, 1e300, [&](size_t i) {
      const Audio a = maker.conditioned(plan[i], c, o.seed + uint32_t(i));
      // Each task writes only its own element, so no lock is needed. Audio that could not be made
      // is empty and ends up as a miss.
      results[i] = recogniser->listen(a.samples.data(), a.samples.size(), a.rate);
    });
    heard[c.key] = std::move(results);
  }
  phase(o, "conditions recognised", t);

  // The skew is compared as a fraction: for speed +4 % the reported value must lie between 0.038
  // and 0.042. Tempo conditions are judged by the title alone, since their speed stays 1.
  auto accuracy = [&](const std::string& key, double expectedSkew, bool checkSkew) {
    if (!heard.count(key)) return;
    const auto& results = heard[key];
    int good = 0;
    for (size_t q = 0; q < results.size(); ++q) {
      // Only the first match counts; the right title after a wrong one does not save the query.
      const Heard* h = firstMatch(results[q]);
      const bool right = h && h->title == plan[q].title;
      good += right && (!checkSkew || std::abs(h->skew - expectedSkew) <= 0.002);
    }
    figures.put(key, 100.0 * good / double(results.size()), shareText(good, results.size()));
  };
  for (const Condition& c : conditions) {
    if (c.key == "clean10") continue;
    accuracy(c.key, c.speed - 1, c.speed != 1);
  }
  {
    // Seconds of audio heard until the first match. A query without one counts as infinitely late
    // instead of being dropped, which would flatter the median.
    std::vector<double> first;
    for (const Listening& l : heard["clean10"]) {
      const Heard* h = firstMatch(l);
      first.push_back(h ? h->audioSeconds : INFINITY);
      evaluations10.insert(evaluations10.end(), l.evaluationCpuSeconds.begin(),
                           l.evaluationCpuSeconds.end());
    }
    const double m = median(first);
    figures.put("first_match", m, text("%.2f s", m));
    const double e = 1000 * median(evaluations10);
    figures.put("eval_small", e, text("%.2f ms", e) + " (" + hoursText(small.hours) + ")");
  }

  // A change of track: X then Y, both catalog tracks.
  t = wallClock();
  for (double xSeconds : {10.0, 3.0}) {
    struct Pair {
      Query x, y;
    };
    std::vector<Pair> pairs;
    for (int p = 0; p < o.changes; ++p) {
      // X and Y must differ in title and not only in position, because the reports are told apart
      // by title alone.
      const size_t a = random() % real.size();
      size_t b = random() % real.size();
      while (b == a || real[b].title == real[a].title) b = random() % real.size();
      pairs.push_back({knownQuery(a, 15), knownQuery(b, 20)});
    }
    // Infinity stands for "Y never reported" and stays in the median as the worst value. The three
    // lists are sized beforehand so that each task can write its own entry.
    std::vector<double> latency(pairs.size(), INFINITY);
    std::vector<int> oldReports(pairs.size(), 0);
    std::vector<std::string> oldTimes(pairs.size());  // when X was reported after the change
    parallelFor(pairs.size(), o.threads, 1e300, [&](size_t i) {
      const Audio audio = concatenate(firstSeconds(maker.excerpt(pairs[i].x, 12), xSeconds),
                                      firstSeconds(maker.excerpt(pairs[i].y, 15), 15));
      const Listening l =
          recogniser->listen(audio.samples.data(), audio.samples.size(), audio.rate);
      for (const Heard& h : l.reports) {
        // A report right at the change still describes X. The small margin keeps rounding from
        // counting it as late.
        if (!h.match || h.audioSeconds <= xSeconds + 1e-6) continue;
        // Takes only the first report of Y: with 10 s of X, a report at 11.5 s gives 1.5 s, and
        // later ones leave it alone.
        if (h.title == pairs[i].y.title && !std::isfinite(latency[i])) {
          latency[i] = h.audioSeconds - xSeconds;
        }
        if (h.title == pairs[i].x.title) {
          ++oldReports[i];
          oldTimes[i] += text(" +%.2f s", h.audioSeconds - xSeconds);
        }
      }
    });
    const std::string name = text("change%.0f", xSeconds);
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (oldReports[i] == 0) continue;
      std::fprintf(stderr, "[%s] %.0f s of %s at %.3f s, then %s: the old track reported at%s\n",
                   o.column.c_str(), xSeconds, pairs[i].x.title.c_str(), pairs[i].x.start,
                   pairs[i].y.title.c_str(), oldTimes[i].c_str());
    }
    const double m = median(latency);
    int missed = 0, withOld = 0, old = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      missed += !std::isfinite(latency[i]);
      withOld += oldReports[i] > 0;
      old += oldReports[i];
    }
    figures.put(name + "_new", m,
                text("%.2f s", m) + " (" + std::to_string(missed) + "/" +
                    std::to_string(pairs.size()) + " never)");
    figures.put(name + "_old", old,
                std::to_string(old) + (old == 1 ? " line in " : " lines in ") +
                    std::to_string(withOld) + "/" + std::to_string(pairs.size()) + " changes");
  }
  phase(o, "track changes", t);

  // Unknown music, 10-second queries taken in turn from two sets that are in none of the
  // column's catalogs: the column's held-back tracks and the other column's soundtracks.
  std::vector<Query> unknownPlan;
  // Runs in step with unknownPlan: entry i tells which set query i came from.
  std::vector<int> unknownSet;                               // 0 held back, 1 other column
  std::vector<std::pair<std::string, double>> unknownFiles;  // held back, readable, with lengths
  {
    auto readable = [](const std::string& list) {
      std::vector<std::pair<std::string, double>> files;
      if (list.empty()) return files;
      for (const std::string& f : readLines(list)) {
        const double s = fileSeconds(f);
        // A query needs 10 s and its start keeps 10.5 s free, so a 12 s file still has 1.5 s of
        // possible starts. Files ffprobe could not read have length 0 and drop out here.
        if (s >= 12) files.push_back({f, s});
      }
      return files;
    };
    unknownFiles = readable(o.unknownList);
    const std::vector<std::vector<std::pair<std::string, double>>> sets = {unknownFiles,
                                                                           readable(o.foreignList)};
    size_t next[2] = {0, 0};
    for (int q = 0; q < o.unknownQueries; ++q) {
      // Even queries come from the held-back tracks and odd ones from the other column. If one set
      // is empty, the other takes its turns; if both are, the plan stays empty and the rows on
      // unknown music are skipped.
      int set = q % 2;
      if (sets[size_t(set)].empty()) set = 1 - set;
      if (sets[size_t(set)].empty()) break;
      const auto& files = sets[size_t(set)];
      const auto& [file, seconds] = files[next[set]++ % files.size()];
      std::uniform_real_distribution<double> start(0, seconds - 10.5);
      unknownPlan.push_back({file, "", std::round(start(random) * 1000) / 1000});
      unknownSet.push_back(set);
    }
  }
  // A match of unknown music is false unless the query holds the named track's audio (a
  // soundtrack may hold a piece twice, or the other column's music a piece of this one's).
  std::map<std::string, std::vector<std::string>> filesOfTitle;
  for (const ReferenceTrack& r : readReferenceTracks(o.catalog, error))
    filesOfTitle[r.title].push_back(r.sourceFile);
  // Gives the lowest bit error rate between the query and any real file of that title; 1 means
  // nothing shared. Whole tracks are decoded on each call, so it is used only for calibration and
  // for queries that did match.
  auto bitErrorsAgainst = [&](const Audio& query, const std::string& title) {
    double lowest = 1;
    const auto it = filesOfTitle.find(title);
    if (it == filesOfTitle.end()) return lowest;  // a transformed track: no audio of its own
    const std::vector<uint32_t> q = audioHashBits(query);
    for (const std::string& file : it->second) {
      const Audio track = decodeWithFfmpeg(file, 0, 1e5, AudioMaker::kRate);
      lowest = std::min(lowest, lowestBitErrorRate(q, audioHashBits(track)));
    }
    return lowest;
  };
  // What the check gives for pairs known to share audio and known not to.
  {
    t = wallClock();
    std::vector<double> same, unrelated;
    // Each step needs one known and one unknown query, hence the smaller of the two counts. With
    // no unknown music there are no pairs.
    const size_t n = std::min<size_t>({plan.size(), unknownPlan.size(), o.quick ? size_t(3) : 8});
    for (size_t i = 0; i < n; ++i) {
      same.push_back(bitErrorsAgainst(maker.excerpt(plan[i], 10), plan[i].title));
      unrelated.push_back(bitErrorsAgainst(maker.excerpt(unknownPlan[i], 10), plan[i].title));
    }
    figures.put("shared_audio_check", median(same),
                text("%.2f same / ", median(same)) + text("%.2f unrelated", median(unrelated)) +
                    text(" (%.0f pairs; shared: ", double(n)) +
                    text("<= %.2f)", kSharedAudioBitErrors));
    phase(o, "shared-audio check calibrated", t);
  }
  // Only the large catalog's rows have a time limit; a query that runs out of memory (the large
  // rows run under an address-space ceiling) is counted and left out.
  auto unknownRow = [&](Figures& into, const Recogniser& r, const std::string& key,
                        const std::string& note, double limit, bool partialSize) {
    const double started = wallClock();
    enum Outcome { kNone, kMatched, kOutOfMemory };
    std::vector<int> outcome(unknownPlan.size(), kNone);
    std::vector<std::string> matchedTitle(unknownPlan.size());
    // The loops below take the queries before `done` as answered. Running out of memory is caught
    // inside the task, so one failing query does not end the row.
    const size_t done = parallelFor(unknownPlan.size(), o.threads, started + limit, [&](size_t i) {
      try {
        const Audio a = maker.excerpt(unknownPlan[i], 10);
        const Listening l = r.listen(a.samples.data(), a.samples.size(), a.rate);
        const Heard* h = firstMatch(l);
        if (h) {
          outcome[i] = kMatched;
          matchedTitle[i] = h->title;
        }
      } catch (const std::bad_alloc&) {
        outcome[i] = kOutOfMemory;
      }
    });
    int bad[2] = {0, 0}, asked[2] = {0, 0}, shared = 0, outOfMemory = 0;
    for (size_t i = 0; i < done; ++i) {
      if (outcome[i] == kOutOfMemory) {
        ++outOfMemory;
        continue;
      }
      if (outcome[i] == kMatched) {
        const bool transformed = !filesOfTitle.count(matchedTitle[i]);
        const double errors = bitErrorsAgainst(maker.excerpt(unknownPlan[i], 10), matchedTitle[i]);
        const bool sharesAudio = errors <= kSharedAudioBitErrors;
        std::fprintf(
            stderr, "[%s] %s: %s at %.1f s was taken for \"%s\" (%s)\n", o.column.c_str(),
            key.c_str(), unknownPlan[i].file.c_str(), unknownPlan[i].start, matchedTitle[i].c_str(),
            transformed   ? "a transformed track: a false match"
            : sharesAudio ? text("bit errors %.2f: holds its audio, not counted", errors).c_str()
                          : text("bit errors %.2f: a false match", errors).c_str());
        // Leaves the query out of both the false matches and the queries asked: of 500 queries
        // with 3 matches, one of them sharing audio, the row shows 2 of 499.
        if (sharesAudio) {
          ++shared;
          continue;
        }
        ++bad[unknownSet[i]];
      }
      ++asked[unknownSet[i]];
    }
    const int n = asked[0] + asked[1];
    std::string shown = shareText(bad[0] + bad[1], size_t(n)) + note + ": held back " +
                        std::to_string(bad[0]) + "/" + std::to_string(asked[0]) +
                        ", other column " + std::to_string(bad[1]) + "/" + std::to_string(asked[1]);
    if (shared) shown += "; " + std::to_string(shared) + " more hold the named track's audio";
    if (outOfMemory) shown += "; " + std::to_string(outOfMemory) + " ran out of memory";
    if (done < unknownPlan.size()) shown += text("; time limit %.0f s", limit);
    // With no query left there is no rate, only the text. Fewer than 500 counted queries mark the
    // row as partial.
    into.put(key, n ? 100.0 * (bad[0] + bad[1]) / double(n) : NAN, shown, partialSize || n < 500);
    phase(o, key.c_str(), started);
  };
  if (!unknownPlan.empty())
    unknownRow(figures, *recogniser, "unknown_small", " (" + hoursText(small.hours) + ")", 1e300,
               false);
  // The small catalog is no longer needed in this process and is let go before the fork.
  recogniser.reset();

  // The large catalog's rows in a child process under an address-space ceiling, so that a
  // recogniser whose memory grows with the catalog fails there and not here: the largest size
  // first, the next smaller one when a size fails. The child writes its figures as it goes.
  const std::string scratch = o.cacheDir + "/scratch-" + std::to_string(getpid());
  fs::create_directories(scratch);
  {
    std::string failures;
    bool measured = false, hasIndexOpen = false;
    // Runs from the last catalog down to index 1: with three sizes, 2 and then 1. The 10 h catalog
    // at index 0 is not tried, as it has rows of its own.
    for (size_t s = catalogs.size(); s-- > 1 && !measured;) {
      const Catalog& c = catalogs[s];
      // Carries the reasons why larger sizes failed, so a figure from a smaller catalog explains
      // itself.
      const std::string note = " (" + hoursText(c.hours) + failures + ")";
      const bool partialSize = s + 1 != catalogs.size() || !fullSize(c);
      const std::string childFigures = scratch + "/large-" + std::to_string(s) + ".tsv";
      // The limit counts all mapped memory, including what the child inherits and files it maps.
      // The parent's present size and the catalog's size are therefore added, which leaves the
      // allowance for what recognising itself takes.
      const double ceiling = selfVirtualMegabytes() + o.memoryMegabytes + catalogMegabytes(c.path);
      // Text still in the buffer at the fork would be written by both processes.
      std::fflush(stderr);
      const pid_t child = fork();
      if (child == 0) {
        const rlim_t bytes = rlim_t(ceiling * 1024 * 1024);
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
        // Begins empty: the inherited copy of `figures` ends with the child, so the results travel
        // through childFigures.
        Figures mine;
        std::string why;
        // Opening the index alone, without a process start: median of five opens.
        std::vector<double> opens;
        std::unique_ptr<Recogniser> big;
        // From the second turn on the earlier Recogniser is released only after the new one has
        // opened, so two must fit under the ceiling at once, and the measured time includes that
        // release.
        for (int r = 0; r < 5; ++r) {
          const double opened = wallClock();
          big = Recogniser::open(c.path, why);
          if (!big) {
            // The parent reads this text as the reason when the exit status is not 0.
            std::ofstream(childFigures + ".why") << why << "\n";
            _exit(3);
          }
          opens.push_back(wallClock() - opened);
        }
        const double open = 1000 * median(opens);
        mine.put("index_open", open, text("%.1f ms", open) + note, partialSize);
        const size_t n = std::min<size_t>(plan.size(), o.quick ? 8 : 24);
        std::vector<Listening> results(n);
        // int and not bool: the elements of vector<bool> share bytes, which several threads must
        // not write at once.
        std::vector<int> outOfMemory(n, 0);
        const double started = wallClock();
        const size_t done = parallelFor(n, o.threads, started + o.rowSeconds, [&](size_t i) {
          try {
            const Audio a = maker.conditioned(plan[i], conditions[2], o.seed + uint32_t(i));
            results[i] = big->listen(a.samples.data(), a.samples.size(), a.rate);
          } catch (const std::bad_alloc&) {
            outOfMemory[i] = 1;
          }
        });
        std::vector<double> evaluations;
        int failed = 0;
        for (size_t i = 0; i < done; ++i) {
          failed += outOfMemory[i];
          evaluations.insert(evaluations.end(), results[i].evaluationCpuSeconds.begin(),
                             results[i].evaluationCpuSeconds.end());
        }
        const double e = 1000 * median(evaluations);
        std::string shown = text("%.2f ms", e) + note;
        // The parent finds the reason for a failed row after the last closing bracket of this
        // text, so nothing added behind the note may contain one.
        if (done < n) shown += text(", %.0f", double(done)) + text(" of %.0f queries", double(n));
        if (failed) shown += text(", %.0f ran out of memory", double(failed));
        mine.put("eval_large", evaluations.empty() ? NAN : e, shown, partialSize || done < n);
        // Saved before the long unknown-music row, so that the figures so far survive if the child
        // is killed during it.
        mine.save(childFigures);
        // A size at which no query could be recognised is left for the next smaller one.
        if (!unknownPlan.empty() && !evaluations.empty())
          unknownRow(mine, *big, "unknown_large", note, o.rowSeconds, partialSize);
        mine.save(childFigures);
        // _exit does not flush the streams. It is used to avoid running the parent's destructors
        // and exit handlers a second time.
        std::fflush(stderr);
        _exit(0);
      }
      const double limitSeconds = 3 * o.rowSeconds + 900;
      const double started = wallClock();
      int status = 0;
      bool killed = false;
      // Looks every 0.2 s whether the child has ended. After a kill the loop goes on until the
      // child is collected, so `status` is valid below. If the fork failed, the loop is skipped.
      while (child > 0 && waitpid(child, &status, WNOHANG) == 0) {
        if (!killed && wallClock() - started > limitSeconds) {
          kill(child, SIGKILL);
          killed = true;
        }
        usleep(200000);
      }
      // The child's lines by key: value and the line itself.
      std::map<std::string, std::pair<double, std::string>> got;
      for (const std::string& line : readLines(childFigures)) {
        const size_t tab = line.find('\t');
        // The text between the first and the second tab, as Figures::put lays out a line.
        const std::string value = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
        got[line.substr(0, tab)] = {value == "nan" ? NAN : std::atof(value.c_str()), line};
      }
      std::string why;
      if (child < 0)
        why = "could not start a child process";
      else if (killed)
        why = text("not done in %.0f s", limitSeconds);
      else if (WIFSIGNALED(status))
        why = "killed by signal " + std::to_string(WTERMSIG(status)) +
              text(" (address-space ceiling %.0f MB)", ceiling);
      else if (WEXITSTATUS(status) != 0) {
        const std::vector<std::string> said = readLines(childFigures + ".why");
        why = said.empty() ? "exit status " + std::to_string(WEXITSTATUS(status)) : said[0];
      }
      // The index open of the largest size that opened.
      if (got.count("index_open") && !hasIndexOpen) {
        // Kept even if the recognition at this size failed later, so index_open may stem from a
        // larger catalog than eval_large.
        figures.putLine(got["index_open"].second);
        hasIndexOpen = true;
      }
      const auto eval = got.find("eval_large");
      // A finite evaluation time settles the size. If the unknown-music row is missing then, the
      // child ended before finishing it, and `why` says how.
      if (eval != got.end() && std::isfinite(eval->second.first)) {
        measured = true;
        if (got.count("unknown_large"))
          figures.putLine(got["unknown_large"].second);
        else if (!unknownPlan.empty())
          figures.put("unknown_large", NAN, "not measured at " + hoursText(c.hours) + ": " + why);
        figures.putLine(eval->second.second);
      } else {
        if (eval != got.end()) {
          // Every query failed: say so (the figure's text ends with why) and try a smaller size.
          const std::string& line = eval->second.second;
          // From "nan ms (1000 h), 24 ran out of memory" this leaves ", 24 ran out of memory", and
          // the next line drops the comma.
          why = line.substr(line.rfind(')') + 1);
          if (why.rfind(", ", 0) == 0) why = why.substr(2);
          why += text(" (address-space ceiling %.0f MB)", ceiling);
        }
        failures += "; " + hoursText(c.hours) + ": " + why;
      }
    }
    if (!measured) {
      figures.put("eval_large", NAN, "not measured" + failures);
      figures.put("unknown_large", NAN, "not measured" + failures);
    }
  }

  // The real executables.
  const std::string shortWav = scratch + "/short.wav", tenWav = scratch + "/ten.wav";
  // plan[0] and plan[1] must exist, which is why main refuses fewer than 2 queries.
  writeWav(shortWav, firstSeconds(maker.excerpt(plan[0], 12), 0.2));
  writeWav(tenWav, firstSeconds(maker.excerpt(plan[1], 12), 10));
  t = wallClock();
  {
    // Largest catalog first; a size the executables cannot use is skipped for the other rows.
    const int runs = o.quick ? 1 : 3;
    // The catalog count stands for "none worked" until a size succeeds.
    size_t usable = catalogs.size();
    std::string skipped;
    for (size_t s = catalogs.size(); s-- > 0;) {
      const ToolFigure f = timeMatch(o, catalogs[s], shortWav, runs, o.quick ? 60 : 120);
      if (f.ok) {
        usable = s;
        figures.put(
            "match_short", 1000 * f.value,
            text("%.0f ms", 1000 * f.value) + " (" + hoursText(catalogs[s].hours) + skipped + ")",
            s + 1 != catalogs.size() || !fullSize(catalogs[s]));
        break;
      }
      skipped += "; " + hoursText(catalogs[s].hours) + ": " + f.why;
    }
    if (usable == catalogs.size()) figures.put("match_short", NAN, "not measured" + skipped);
    {
      std::string failed;
      bool done = false;
      // Starts again from the largest size, whatever `match` could do: the probe is a program of
      // its own and may open a catalog on which `match` fails.
      for (size_t s = catalogs.size(); s-- > 0 && !done;) {
        const LaunchFigure f = timeLaunch(o, catalogs[s], o.quick ? 5 : 9);
        if (!f.ok) {
          failed += "; " + hoursText(catalogs[s].hours) + ": " + f.why;
          continue;
        }
        figures.put("launch", f.ready,
                    text("%.1f ms", f.ready) + " (" + hoursText(catalogs[s].hours) + failed +
                        text("; process start %.1f", f.entered) +
                        text(", index open %.1f ms)", f.opened),
                    s + 1 != catalogs.size() || !fullSize(catalogs[s]));
        done = true;
      }
      if (!done) figures.put("launch", NAN, "not measured" + failed);
    }
    // The other rows from the largest size the executables could open down, each at the
    // largest size it works at.
    if (usable < catalogs.size()) {
      for (const char* key : {"match10", "helper_memory"}) {
        std::string failed = skipped;
        bool done = false;
        // Starts at `usable` itself, as s is lowered before use. Larger sizes have already failed
        // for `match`, and their reasons are carried along in `skipped`.
        for (size_t s = usable + 1; s-- > 0 && !done;) {
          const Catalog& c = catalogs[s];
          const bool match = std::string(key) == "match10";
          const ToolFigure f =
              match ? timeMatch(o, c, tenWav, runs, 300) : helperMemory(o, c, tenWav, 60);
          if (!f.ok) {
            failed += "; " + hoursText(c.hours) + ": " + f.why;
            continue;
          }
          std::string shown = match ? text("%.2f s", f.value) : text("%.0f MB", f.value);
          shown += " (" + hoursText(c.hours) + failed + ")";
          if (f.partial) shown += " " + f.why;
          figures.put(key, f.value, shown, f.partial || s + 1 != catalogs.size() || !fullSize(c));
          done = true;
        }
        if (!done) figures.put(key, NAN, "not measured" + failed);
      }
    }
  }
  phase(o, "launch, match and helper memory", t);

  // Add one track to, and remove it from, a copy of the largest catalog (the cached catalog
  // stays as it was made).
  t = wallClock();
  {
    Catalog c = catalogs.back();
    const std::string copy = scratch + "/add-remove";
    fs::create_directories(copy);
    copyCatalog(c.path, copy + "/catalog.sqlite");
    c.path = copy + "/catalog.sqlite";
    phase(o, "copied the largest catalog for add and remove", t);
    ProgramLimits limits;
    limits.timeoutSeconds = 300;
    if (unknownFiles.empty()) figures.put("add_one", NAN, "not measured: no unknown music");
    if (!unknownFiles.empty()) {
      // Takes a held-back track, so the added music comes from outside the column's catalogs.
      const ProgramRun add = runProgram({o.tool, "--catalog", c.path, "add", unknownFiles[0].first,
                                         "--title", "kavlo-bench added track"},
                                        limits);
      // The track's number is read from the tool's output, 5 characters after the start of "id":.
      // atoll stops at the first character that is no digit, so only the number is handed to
      // `remove`.
      const size_t at = add.output.find("\"id\":");
      if (add.status == 0 && at != std::string::npos) {
        const std::string id = std::to_string(std::atoll(add.output.c_str() + at + 5));
        const double seconds = unknownFiles[0].second;
        const ProgramRun remove = runProgram({o.tool, "--catalog", c.path, "remove", id}, limits);
        figures.put("add_one", add.wallSeconds,
                    text("%.2f s", add.wallSeconds) + text(" (%.0f s track, ", seconds) +
                        hoursText(c.hours) + ")",
                    !fullSize(c));
        figures.put("remove_one", remove.status == 0 ? remove.wallSeconds : NAN,
                    remove.status == 0
                        ? text("%.2f s", remove.wallSeconds) + " (" + hoursText(c.hours) + ")"
                        : "failed: " + failureText(remove, limits),
                    !fullSize(c));
      } else {
        figures.put("add_one", NAN, "failed: " + failureText(add, limits));
      }
    }
  }
  phase(o, "add and remove one track", t);

  // Add speed and size on disk.
  if (o.addCpuSeconds > 0 && baseSummary) {
    // Seconds of music per CPU second: 20 h filed in 180 s gives 72,000 / 180 = 400x.
    const double speed = baseSummary->hours * 3600 / o.addCpuSeconds;
    figures.put("add_speed", speed,
                text("%.0fx", speed) + " (" + hoursText(baseSummary->hours) +
                    text(" in %.0f s CPU)", o.addCpuSeconds));
  }
  if (baseSummary) {
    const double base = catalogMegabytes(o.catalog) / baseSummary->hours;
    const Catalog& big = catalogs.back();
    const double large = catalogMegabytes(big.path) / big.hours;
    // The larger of the two ratios is the value, so the goal is met only if both the base and the
    // grown catalog stay within it; the text shows both.
    figures.put("size_per_hour", std::max(base, large),
                text("%.2f MB", base) + " (" + hoursText(baseSummary->hours) +
                    text("), %.2f MB", large) + " (" + hoursText(big.hours) + ")");
  }
  fs::remove_all(scratch);

  std::fprintf(stderr, "[%s] catalogs: %s", o.column.c_str(), "");
  for (const Catalog& c : catalogs) {
    std::fprintf(stderr, "%s %lld tracks; ", hoursText(c.hours).c_str(), (long long)c.tracks);
  }
  std::fprintf(stderr, "\n");
  phase(o, "column done", begin);
  // The figures file is written only here, so a run that ends early leaves no new one.
  return figures.save(o.out) ? 0 : 1;
}

// ---------------------------------------------------------------- the table

struct Goal {
  // Must equal the key that measure gives to Figures::put; otherwise the row reads "not measured".
  const char* key;
  const char* measure;
  const char* goal;
  char direction;  // '<' at most, '>' at least, ' ' no goal
  double bound;
};

// The order here is the order of the printed rows. The texts in quotes are only shown; direction
// and bound decide whether a goal is met, so the two must be changed together. "never" is written
// as at most 0.
const Goal kGoals[] = {
    {"launch", "launch until the session can evaluate, 1,000 h", "<= 50 ms", '<', 50},
    {"index_open", "  the index open alone (in process)", "(part)", ' ', 0},
    {"match_short", "  `match` on 0.2 s, process start to exit", "(none)", ' ', 0},
    {"eval_small", "one 1 s evaluation, median, 10 h", "<= 1 ms", '<', 1},
    {"eval_large", "one 1 s evaluation, median, 1,000 h", "<= 5 ms", '<', 5},
    {"helper_memory", "helper private resident memory, 1,000 h", "<= 64 MB", '<', 64},
    {"match10", "`match` on a 10 s excerpt, 1,000 h (wall)", "<= 1 s", '<', 1},
    {"add_speed", "add speed (per core)", ">= 300x", '>', 300},
    {"size_per_hour", "catalog size on disk per hour", "<= 2 MB", '<', 2},
    {"add_one", "add one track to a 1,000 h catalog", "<= 2 s", '<', 2},
    {"remove_one", "remove one track from a 1,000 h catalog", "<= 1 s", '<', 1},
    {"clean3", "clean 3 s", ">= 99 %", '>', 99},
    {"clean1", "clean 1 s", ">= 75 %", '>', 75},
    {"pink0", "pink noise 10 s, 0 dB", ">= 97 %", '>', 97},
    {"pink-6", "pink noise 10 s, -6 dB", ">= 75 %", '>', 75},
    {"room5", "reverb + band limit + babble, 10 s, 5 dB", ">= 99 %", '>', 99},
    {"room0", "reverb + band limit + babble, 10 s, 0 dB", ">= 90 %", '>', 90},
    {"speed-8", "speed -8 %, skew within 0.002", ">= 98 %", '>', 98},
    {"speed-4", "speed -4 %, skew within 0.002", ">= 98 %", '>', 98},
    {"speed-2", "speed -2 %, skew within 0.002", ">= 98 %", '>', 98},
    {"speed+2", "speed +2 %, skew within 0.002", ">= 98 %", '>', 98},
    {"speed+4", "speed +4 %, skew within 0.002", ">= 98 %", '>', 98},
    {"speed+8", "speed +8 %, skew within 0.002", ">= 98 %", '>', 98},
    {"tempo-8", "tempo -8 %, pitch kept", ">= 95 %", '>', 95},
    {"tempo+8", "tempo +8 %, pitch kept", ">= 95 %", '>', 95},
    {"gsm", "GSM 06.10, 10 s", "(none)", ' ', 0},
    {"unknown_small", "unknown music matched, 10 s queries, 10 h", "<= 0.5 %", '<', 0.5},
    {"unknown_large", "unknown music matched, 10 s queries, 1,000 h", "<= 0.5 %", '<', 0.5},
    {"variant_overlap", "  transformed tracks: hashes shared", "(none)", ' ', 0},
    {"shared_audio_check", "  check of a match's audio: bit errors", "(none)", ' ', 0},
    {"change10_new", "10 s X then Y: Y reported, median", "<= 2 s", '<', 2},
    {"change10_old", "10 s X then Y: X lines after the change", "never", '<', 0},
    {"change3_new", "3 s X then Y: Y reported, median", "<= 2 s", '<', 2},
    {"change3_old", "3 s X then Y: X lines after the change", "never", '<', 0},
    {"first_match", "first match after a known track starts, median", "<= 1.5 s", '<', 1.5},
};

// Reads each column's file into a map by key and prints one row per goal, so the order of lines in
// the files does not matter.
int table(const std::vector<std::pair<std::string, std::string>>& columns) {
  std::vector<std::map<std::string, std::pair<double, std::string>>> values(columns.size());
  std::vector<std::set<std::string>> partials(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    for (const std::string& line : readLines(columns[c].second)) {
      std::istringstream in(line);
      std::string key, value, partial, shown;
      std::getline(in, key, '\t');
      std::getline(in, value, '\t');
      std::getline(in, partial, '\t');
      // Reads to the end of the line, so the text may hold anything but a line break.
      std::getline(in, shown);
      values[c][key] = {value == "nan" ? NAN : std::atof(value.c_str()), shown};
      if (partial == "1") partials[c].insert(key);
    }
  }
  // Columns fit their longest text, between 30 and 70 characters. A longer text is printed whole
  // and pushes its row out of line, since printf takes the width as a minimum.
  size_t width = 30;
  for (const auto& col : values) {
    for (const auto& [k, v] : col) width = std::max(width, v.second.size());
  }
  width = std::min<size_t>(width, 70);
  std::printf("| %-48s | %-9s |", "measure", "goal");
  for (const auto& c : columns) std::printf(" %-*s |", int(width), c.first.c_str());
  std::printf(" met  |\n|%s|%s|", std::string(50, '-').c_str(), std::string(11, '-').c_str());
  for (size_t c = 0; c < columns.size(); ++c)
    std::printf("%s|", std::string(width + 2, '-').c_str());
  std::printf("------|\n");
  for (const Goal& g : kGoals) {
    std::printf("| %-48s | %-9s |", g.measure, g.goal);
    // Rows without a goal begin as not met, but their last cell stays empty anyway.
    bool allMet = g.direction != ' ', any = false, partial = false;
    for (size_t c = 0; c < columns.size(); ++c) {
      const auto it = values[c].find(g.key);
      const std::string shown = it == values[c].end() ? "not measured" : it->second.second;
      std::printf(" %-*s |", int(width), shown.c_str());
      // A column without a number spoils "yes" for the row, but does not count as measured.
      if (it == values[c].end() || !std::isfinite(it->second.first)) {
        allMet = false;
        continue;
      }
      any = true;
      partial |= partials[c].count(g.key) > 0;
      const double v = it->second.first;
      if (g.direction == '<' && !(v <= g.bound)) allMet = false;
      if (g.direction == '>' && !(v >= g.bound)) allMet = false;
    }
    // "?" means no column has a number; "yes" needs each column measured and within the bound. For
    // a goal of at most 0.5, columns of 0.4 and "nan" give "NO". A star is added if any number
    // used was partial.
    const std::string met = g.direction == ' ' ? "" : !any ? "?" : allMet ? "yes" : "NO";
    std::printf(" %-4s |\n", (met.empty() || !partial ? met : met + "*").c_str());
  }
  std::printf(
      "\n* measured at a smaller catalog or with fewer queries than the goal states "
      "(see the figure)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "table") {
    std::vector<std::pair<std::string, std::string>> columns;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      // Split at the first equals sign, so a file name may contain further ones, a column name may
      // not.
      const size_t eq = arg.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "usage: kavlo-recognition-bench table NAME=FILE...\n");
        return 2;
      }
      columns.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
    }
    return table(columns);
  }
  if (argc < 2 || std::string(argv[1]) != "measure") {
    std::fprintf(stderr, "usage: kavlo-recognition-bench measure ... | table NAME=FILE...\n");
    return 2;
  }
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it. At the end of the line it gives an empty
    // string, which the check after the loop catches for the required names; a number option
    // becomes 0.
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--column")
      o.column = value();
    else if (arg == "--catalog")
      o.catalog = value();
    else if (arg == "--catalog-key")
      o.catalogKey = value();
    else if (arg == "--unknown")
      o.unknownList = value();
    else if (arg == "--foreign")
      o.foreignList = value();
    else if (arg == "--cache")
      o.cacheDir = value();
    else if (arg == "--tool")
      o.tool = value();
    else if (arg == "--helper")
      o.helper = value();
    else if (arg == "--out")
      o.out = value();
    else if (arg == "--add-cpu-seconds")
      o.addCpuSeconds = std::atof(value().c_str());
    else if (arg == "--quick")
      o.quick = true;
    else if (arg == "--catalogs-only")
      o.catalogsOnly = true;
    else if (arg == "--queries")
      o.queries = std::atoi(value().c_str());
    else if (arg == "--unknown-queries")
      o.unknownQueries = std::atoi(value().c_str());
    else if (arg == "--changes")
      o.changes = std::atoi(value().c_str());
    else if (arg == "--large-hours")
      o.largeHours = std::atof(value().c_str());
    else if (arg == "--threads")
      o.threads = std::atoi(value().c_str());
    else if (arg == "--seed")
      o.seed = uint32_t(std::atol(value().c_str()));
    else if (arg == "--memory-mb")
      o.memoryMegabytes = std::atof(value().c_str());
    else if (arg == "--hashing")
      o.hashing = value();
    else if (arg == "--row-seconds")
      o.rowSeconds = std::atof(value().c_str());
    else {
      std::fprintf(stderr, "bench: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  // --unknown and --foreign are optional: without them the unknown-music rows are left out. Wrong
  // usage ends with 2, a failed measurement with 1.
  if (o.column.empty() || o.catalog.empty() || o.cacheDir.empty() || o.tool.empty() ||
      o.helper.empty() || o.out.empty() || o.queries < 2) {
    std::fprintf(stderr,
                 "bench: measure needs --column, --catalog, --cache, --tool, --helper, "
                 "--out and at least 2 queries\n");
    return 2;
  }
  fs::create_directories(o.cacheDir);
  return measure(o);
}
