#include "recognition/catalog/catalog_commands.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "recognition/catalog/audio_decoder.h"
#include "recognition/catalog/match_lines.h"
#include "recognition/catalog/progress_bar.h"
#include "recognition/fingerprint/catalog_store.h"
#include "recognition/fingerprint/fingerprint_session.h"
#include "recognition/fingerprint/reference_fingerprinter.h"

namespace kavlo::recognition {
namespace {

constexpr uint32_t kStreamBufferFrames = 2048;  // what the helper's microphone tap delivers

void printLine(const nlohmann::json& line) {
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

void printError(const std::string& message) {
  std::fprintf(stderr, "kavlo-recognition-catalog: %s\n", message.c_str());
}

nlohmann::json trackLine(int64_t id, const TrackMetadata& m) {
  return {{"id", id},
          {"title", m.title},
          {"subtitle", m.subtitle},
          {"artist", m.artist},
          {"genres", m.genres},
          {"webURL", m.webURL},
          {"appleMusicID", m.appleMusicID},
          {"shazamID", m.shazamID},
          {"durationSeconds", m.durationSeconds},
          {"sourceFile", m.sourceFile}};
}

// A folder for a new catalog file, so that the default location works on a fresh account.
bool ensureParentFolder(const std::string& path, std::string& error) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    error = "cannot create folder " + parent.string() + ": " + ec.message();
    return false;
  }
  return true;
}

std::string fileStem(const std::string& path) {
  return std::filesystem::path(path).stem().string();
}

// The analysis of one file, done on a worker thread.
struct AnalysedFile {
  size_t order = 0;
  std::string argument;  // the file as given
  std::string error;     // empty on success
  TrackMetadata metadata;
  PeakList peaks;
};

AnalysedFile analyseFile(size_t order, const std::string& file, const MetadataOverrides& o,
                         const FingerprintConfig& config) {
  AnalysedFile result;
  result.order = order;
  result.argument = file;
  char resolved[PATH_MAX];
  if (!::realpath(file.c_str(), resolved)) {
    result.error = "cannot read " + file + ": " + std::strerror(errno);
    return result;
  }
  ReferenceFingerprinter fingerprinter(config);
  bool convertible = true;
  const DecodeResult decoded = decodeAudioFile(
      resolved, 0, -1, [&](const float* samples, size_t frames, const DecodedFormat& format) {
        convertible = fingerprinter.feed(samples, frames, format.channelCount, format.sampleRate);
        return convertible;
      });
  if (!decoded.ok || !convertible) {
    result.error =
        "cannot read " + file + ": " + (decoded.ok ? "unsupported audio format" : decoded.error);
    return result;
  }
  if (fingerprinter.seconds() <= 0) {
    result.error = "cannot read " + file + ": no audio in the file";
    return result;
  }
  result.peaks = fingerprinter.finish();
  TrackMetadata& m = result.metadata;
  m.sourceFile = resolved;
  m.durationSeconds = fingerprinter.seconds();
  m.title = o.title.value_or(decoded.tags.title.empty() ? fileStem(file) : decoded.tags.title);
  m.subtitle = o.subtitle.value_or(decoded.tags.album);
  m.artist = o.artist.value_or(decoded.tags.artist);
  m.genres = o.genres.value_or(decoded.tags.genres);
  m.webURL = o.webURL.value_or("");
  m.appleMusicID = o.appleMusicID.value_or("");
  m.shazamID = o.shazamID.value_or("");
  return result;
}

std::unique_ptr<CatalogStore> openReadOnly(const std::string& path) {
  std::string error;
  auto store = CatalogStore::openReadOnly(path, FingerprintConfig{}, error);
  if (!store) printError(error);
  return store;
}

// Prints the helper's lines for the session's results (no-match lines stop after a match).
class LinePrinter final : public SessionDelegate {
 public:
  void didFindMatch(const Match& match) override {
    if (!match.mediaItems.empty()) matched_ = true;
    std::fprintf(stdout, "%s\n", matchLineText(match).c_str());
    std::fflush(stdout);
  }
  void didNotFindMatch(const std::optional<std::string>& error) override {
    if (matched_) return;
    std::fprintf(stdout, "%s\n", noMatchLineText(error).c_str());
    std::fflush(stdout);
  }
  bool matched() const { return matched_; }

 private:
  std::atomic<bool> matched_{false};
};

}  // namespace

int runAdd(const std::string& catalogPath, const std::vector<std::string>& files,
           const MetadataOverrides& overrides) {
  silenceMediaLibraryLogs();
  const FingerprintConfig config;
  std::string error;
  if (!ensureParentFolder(catalogPath, error)) {
    printError(error);
    return kExitFailure;
  }
  auto store = CatalogStore::openForWriting(catalogPath, config, error);
  if (!store) {
    printError(error);
    return kExitFailure;
  }
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AnalysedFile> done;  // guarded by mutex
  std::atomic<size_t> next{0};
  const size_t workerCount =
      std::min<size_t>(files.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  for (size_t w = 0; w < workerCount; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < files.size(); i = next++) {
        AnalysedFile analysed = analyseFile(i, files[i], overrides, config);
        std::lock_guard lock(mutex);
        done.push_back(std::move(analysed));
        ready.notify_one();
      }
    });
  }
  ProgressBar progress(files.size());
  size_t failures = 0;
  for (size_t stored = 0; stored < files.size(); ++stored) {
    AnalysedFile analysed;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return !done.empty(); });
      analysed = std::move(done.front());
      done.pop_front();
    }
    progress.clear();
    if (analysed.error.empty()) {
      const int64_t id = store->putTrack(analysed.metadata, analysed.peaks, error);
      if (id > 0) {
        printLine(trackLine(id, analysed.metadata));
      } else {
        analysed.error = "cannot store " + analysed.argument + ": " + error;
      }
    }
    if (!analysed.error.empty()) {
      printError(analysed.error);
      ++failures;
    }
    progress.advance(analysed.metadata.durationSeconds);
  }
  for (std::thread& worker : workers) worker.join();
  progress.finish();
  if (failures > 0) {
    printError(std::to_string(failures) + " of " + std::to_string(files.size()) +
               " files were not added");
    return kExitFailure;
  }
  return kExitOk;
}

int runList(const std::string& catalogPath) {
  auto store = openReadOnly(catalogPath);
  if (!store) return kExitFailure;
  std::vector<CatalogTrack> tracks;
  std::string error;
  if (!store->loadTracks(false, tracks, error)) {
    printError(error);
    return kExitFailure;
  }
  for (const CatalogTrack& track : tracks) printLine(trackLine(track.id, track.metadata));
  return kExitOk;
}

int runRemove(const std::string& catalogPath, long long id) {
  std::string error;
  auto store = CatalogStore::openForWriting(catalogPath, FingerprintConfig{}, error);
  if (!store) {
    printError(error);
    return kExitFailure;
  }
  if (!store->removeTrack(id, error)) {
    printError(error.empty() ? "no track with id " + std::to_string(id) : error);
    return kExitFailure;
  }
  printLine({{"removed", id}});
  return kExitOk;
}

int runInfo(const std::string& catalogPath) {
  auto store = openReadOnly(catalogPath);
  if (!store) return kExitFailure;
  std::string error;
  const auto info = store->info(error);
  if (!info) {
    printError(error);
    return kExitFailure;
  }
  const double hours = info->totalSeconds / 3600.0;
  const double megabytes = double(info->fileBytes) / 1e6;
  printLine({{"catalog", catalogPath},
             {"tracks", info->trackCount},
             {"hours", hours},
             {"peaks", info->peakCount},
             {"bytes", info->fileBytes},
             {"megabytesPerHour", hours > 0 ? megabytes / hours : 0.0}});
  return kExitOk;
}

int runMatch(const std::string& catalogPath, const std::string& file, double startSeconds,
             double durationSeconds) {
  silenceMediaLibraryLogs();
  const bool catalogUsable = openReadOnly(catalogPath) != nullptr;
  LinePrinter printer;
  FingerprintSessionOptions options;
  options.catalogPath = catalogPath;
  options.blockWhenFull = true;
  auto session = openFingerprintSession(printer, options);
  std::vector<float> pending;
  int64_t sampleTime = 0;
  DecodedFormat format;
  auto send = [&](size_t frames) {
    AudioBufferView view{pending.data(), uint32_t(frames), format.channelCount, format.sampleRate};
    AudioTimeStamp time;
    time.sampleTimeValid = true;
    time.sampleTime = sampleTime;
    session->matchStreamingBuffer(view, time);
    sampleTime += int64_t(frames);
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(frames * format.channelCount));
  };
  const DecodeResult decoded =
      decodeAudioFile(file, startSeconds, durationSeconds,
                      [&](const float* samples, size_t frames, const DecodedFormat& f) {
                        format = f;
                        pending.insert(pending.end(), samples, samples + frames * f.channelCount);
                        while (pending.size() >= size_t(kStreamBufferFrames) * f.channelCount) {
                          send(kStreamBufferFrames);
                        }
                        return true;
                      });
  if (!decoded.ok) {
    session.reset();
    printError("cannot read " + file + ": " + decoded.error);
    return kExitFailure;
  }
  if (format.channelCount > 0 && !pending.empty()) send(pending.size() / format.channelCount);
  session->finish();
  session.reset();
  if (!catalogUsable) return kExitFailure;
  return printer.matched() ? kExitOk : kExitNoMatch;
}

}  // namespace kavlo::recognition
