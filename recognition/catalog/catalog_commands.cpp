/*
 * Carries out the catalog tool's commands, each as a run function that opens what it needs, does
 * its work and turns the outcome into an exit status. Commands that change a catalog go through a
 * CatalogWriter, while listing and info use a read-only CatalogStore. Adding spreads decoding and
 * fingerprinting over worker threads, which hand their results through a mutex-guarded queue to
 * the calling thread, the only one that uses the writer and prints. Matching decodes a file and
 * replays it as timed buffers into a fingerprint session, whose results reach a printing delegate.
 * The opening helpers print their own errors, so a caller only turns a null pointer into a failure
 * status.
 */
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

#include "common/ffmpeg/library_setup.h"
#include "recognition/catalog/audio_decoder.h"
#include "recognition/catalog/match_lines.h"
#include "recognition/catalog/progress_bar.h"
#include "recognition/fingerprint/fingerprint_session.h"
#include "recognition/fingerprint/reference_fingerprinter.h"
#include "recognition/index/catalog_writer.h"
#include "recognition/index/index_reader.h"
#include "recognition/store/catalog_store.h"

namespace kavlo::recognition {
namespace {

constexpr uint32_t kStreamBufferFrames = 2048;  // what the helper's microphone tap delivers

void printLine(const nlohmann::json& line) {
  // An indent of -1 keeps the object on one line, and line breaks inside strings are escaped. With
  // the replace handler, invalid UTF-8 in a tag or path becomes a replacement character; the
  // default handler would throw.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", text.c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a reader would see
  // the lines late and in blocks.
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
  // A bare file name such as "catalog.sqlite" has an empty parent: it lies in the working
  // directory and there is no folder to make.
  if (parent.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // The error code decides, not the return value, because create_directories also returns false
  // when the folder already exists.
  if (ec) {
    error = "cannot create folder " + parent.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// Drops the folders and only the last extension: "music/song.live.ogg" gives "song.live".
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

// Runs on several threads at once, so it works on its own locals and only reads what it is given.
// A failure is returned in the error field, which keeps all printing on the thread that collects
// the results.
AnalysedFile analyseFile(size_t order, const std::string& file, const MetadataOverrides& o,
                         const FingerprintConfig& config) {
  AnalysedFile result;
  result.order = order;
  result.argument = file;
  char resolved[PATH_MAX];
  // The resolved path is what gets stored as the source file, so it doesn't depend on the working
  // directory of this run. Messages keep the path as the user gave it.
  if (!::realpath(file.c_str(), resolved)) {
    result.error = "cannot read " + file + ": " + std::strerror(errno);
    return result;
  }
  ReferenceFingerprinter fingerprinter(config);
  // Tells a format the fingerprinter refuses apart from a decoding error. It starts true so that a
  // file which delivers no samples isn't called unsupported; the check on the length below reports
  // that one.
  bool convertible = true;
  const DecodeResult decoded = decodeAudioFile(
      resolved, 0, -1, [&](const float* samples, size_t frames, const DecodedFormat& format) {
        convertible = fingerprinter.feed(samples, frames, format.channelCount, format.sampleRate);
        return convertible;
      });
  if (!decoded.ok || !convertible) {
    // The decoder's own error text comes first; "unsupported audio format" is used only when
    // decoding itself succeeded.
    result.error =
        "cannot read " + file + ": " + (decoded.ok ? "unsupported audio format" : decoded.error);
    return result;
  }
  // A file can decode without an error and still hold no audio, and storing it would add a track
  // with nothing to match.
  if (fingerprinter.seconds() <= 0) {
    result.error = "cannot read " + file + ": no audio in the file";
    return result;
  }
  result.peaks = fingerprinter.finish();
  TrackMetadata& m = result.metadata;
  m.sourceFile = resolved;
  m.durationSeconds = fingerprinter.seconds();
  // An option wins over a tag, and only the title has a further fallback, the file's stem. Without
  // either, "song.ogg" is titled "song". An option given as an empty string is still present, so
  // it replaces the tag with nothing. The same overrides apply to each file of one add.
  m.title = o.title.value_or(decoded.tags.title.empty() ? fileStem(file) : decoded.tags.title);
  m.subtitle = o.subtitle.value_or(decoded.tags.album);
  m.artist = o.artist.value_or(decoded.tags.artist);
  m.genres = o.genres.value_or(decoded.tags.genres);
  // These three are taken from the options alone and stay empty without them.
  m.webURL = o.webURL.value_or("");
  m.appleMusicID = o.appleMusicID.value_or("");
  m.shazamID = o.shazamID.value_or("");
  return result;
}

// A null result means that the error has already been printed, so callers must not report it
// again.
std::unique_ptr<CatalogStore> openReadOnly(const std::string& path) {
  Result<std::unique_ptr<CatalogStore>> store =
      CatalogStore::openReadOnly(path, FingerprintConfig{});
  if (!store) {
    printError(store.error().message);
    return nullptr;
  }
  return std::move(*store);
}

// Leaving out the hashing asks for no particular kind. As with openReadOnly, null means the error
// is already printed.
std::unique_ptr<index::CatalogWriter> openWriter(const std::string& path,
                                                 std::optional<Hashing> hashing = std::nullopt) {
  Result<std::unique_ptr<index::CatalogWriter>> writer =
      index::CatalogWriter::open(path, FingerprintConfig{}, hashing);
  if (!writer) {
    printError(writer.error().message);
    return nullptr;
  }
  return std::move(*writer);
}

// Prints the helper's lines for the session's results (no-match lines stop after a match).
class LinePrinter final : public SessionDelegate {
 public:
  void didFindMatch(const Match& match) override {
    // A match without items is printed as a no-match line, so it neither counts as a match nor
    // silences later no-match lines.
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
  // Atomic so that the delegate calls may come from another thread than the one that reads
  // matched().
  std::atomic<bool> matched_{false};
};

// One line on standard error when a plain-pairs catalog has grown past kGuidedHintHours.
void hintAtSize(const std::string& catalogPath, index::CatalogWriter& writer) {
  if (writer.settings().guidedPairs) return;
  // The hint is only advice, so a failure to read the info is passed over silently and the add
  // keeps its exit status. The threshold is 150 hours, or 540000 seconds, and a catalog of exactly
  // that length gets the hint too.
  const Result<CatalogInfo> info = writer.store().info();
  if (!info || info->totalSeconds < kGuidedHintHours * 3600) return;
  std::fprintf(stderr,
               "kavlo-recognition-catalog: hint: this catalog holds %.0f hours with plain pairs;"
               " above about %.0f hours guided pairs are quicker and need far less memory:"
               " kavlo-recognition-catalog --catalog %s reindex --hashing guided\n",
               info->totalSeconds / 3600, kGuidedHintHours, catalogPath.c_str());
}

}  // namespace

int runCreate(const std::string& catalogPath, Hashing hashing) {
  std::string error;
  std::error_code ec;
  // exists() follows links and is false for a link whose target is missing, so is_symlink() is
  // needed to refuse that case as well. The error code overloads keep a file system error from
  // throwing.
  if (std::filesystem::exists(catalogPath, ec) || std::filesystem::is_symlink(catalogPath, ec)) {
    printError(catalogPath + " already exists; to change its hashing use reindex --hashing " +
               hashingName(hashing));
    return kExitFailure;
  }
  if (!ensureParentFolder(catalogPath, error)) {
    printError(error);
    return kExitFailure;
  }
  std::unique_ptr<index::CatalogWriter> writer = openWriter(catalogPath, hashing);
  if (!writer) return kExitFailure;
  if (Result<void> finished = writer->finish(); !finished) {
    printError(finished.error().message);
    return kExitFailure;
  }
  // Printed only once finish() has succeeded, so a script can take the line as proof that the
  // catalog is there.
  printLine({{"created", catalogPath}, {"hashing", hashingName(hashing)}});
  return kExitOk;
}

int runAdd(const std::string& catalogPath, const std::vector<std::string>& files,
           const MetadataOverrides& overrides) {
  kavlo::ffmpeg::silenceLibraryLogging();
  const FingerprintConfig config;
  std::string error;
  if (!ensureParentFolder(catalogPath, error)) {
    printError(error);
    return kExitFailure;
  }
  // Opened before the workers start, so a catalog that can't be opened costs no decoding. An early
  // return after that point would also destroy joinable threads, which ends the process.
  std::unique_ptr<index::CatalogWriter> writer = openWriter(catalogPath);
  if (!writer) return kExitFailure;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AnalysedFile> done;  // guarded by mutex
  std::atomic<size_t> next{0};
  // One worker for each core but never more than there are files: 3 files on 8 cores get 3
  // workers, 100 files get 8. hardware_concurrency() may return 0 when it can't tell, hence the
  // minimum of 1.
  const size_t workerCount =
      std::min<size_t>(files.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  for (size_t w = 0; w < workerCount; ++w) {
    workers.emplace_back([&] {
      // The atomic increment hands each index to exactly one worker, and a worker stops at its
      // first index past the end. Fast workers thus take more files, whatever the lengths of the
      // others.
      for (size_t i = next++; i < files.size(); i = next++) {
        AnalysedFile analysed = analyseFile(i, files[i], overrides, config);
        // The lock is taken after the analysis, so decoding runs in parallel and only the push is
        // serialised. One notification is enough because a single thread waits.
        std::lock_guard lock(mutex);
        done.push_back(std::move(analysed));
        ready.notify_one();
      }
    });
  }
  ProgressBar progress(files.size());
  size_t failures = 0;
  // Counts results, not positions: tracks are stored and printed in the order their analyses
  // finish. Each file must push exactly one result, a failed one included, or this loop would wait
  // forever.
  for (size_t stored = 0; stored < files.size(); ++stored) {
    AnalysedFile analysed;
    {
      std::unique_lock lock(mutex);
      // The predicate covers spurious wake-ups and results pushed before the wait began.
      ready.wait(lock, [&] { return !done.empty(); });
      analysed = std::move(done.front());
      done.pop_front();
    }
    // The block above has released the lock, so workers can go on queueing while this thread
    // stores and prints. The bar is erased first, as otherwise the next message would be written
    // onto its line.
    progress.clear();
    if (analysed.error.empty()) {
      const Result<int64_t> id = writer->addTrack(analysed.metadata, analysed.peaks);
      if (id) {
        printLine(trackLine(*id, analysed.metadata));
      } else {
        // Put in the same field as an analysis error, so the block below prints and counts both
        // kinds.
        analysed.error = "cannot store " + analysed.argument + ": " + id.error().message;
      }
    }
    if (!analysed.error.empty()) {
      printError(analysed.error);
      ++failures;
    }
    // Failed files advance the bar too, so that it reaches the total.
    progress.advance(analysed.metadata.durationSeconds);
  }
  // The workers use the mutex, queue and counter of this function by reference, so they must have
  // ended before it returns.
  for (std::thread& worker : workers) worker.join();
  progress.finish();
  if (Result<void> finished = writer->finish(); !finished) {
    // Every track printed is stored and indexed; only the merge of its segments failed.
    printError("cannot merge the index segments: " + finished.error().message);
    return kExitFailure;
  }
  hintAtSize(catalogPath, *writer);
  // The files that did succeed stay in the catalog: with 2 failures among 10 files, 8 tracks are
  // kept and the status is still a failure.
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
  Result<std::vector<CatalogTrack>> tracks = store->loadTracks(false);
  if (!tracks) {
    printError(tracks.error().message);
    return kExitFailure;
  }
  for (const CatalogTrack& track : *tracks) printLine(trackLine(track.id, track.metadata));
  return kExitOk;
}

int runRemove(const std::string& catalogPath, long long id) {
  std::unique_ptr<index::CatalogWriter> writer = openWriter(catalogPath);
  if (!writer) return kExitFailure;
  if (Result<void> removed = writer->removeTrack(id); !removed) {
    printError(removed.error().message);
    return kExitFailure;
  }
  printLine({{"removed", id}});
  return kExitOk;
}

int runInfo(const std::string& catalogPath) {
  auto store = openReadOnly(catalogPath);
  if (!store) return kExitFailure;
  const Result<CatalogInfo> info = store->info();
  if (!info) {
    printError(info.error().message);
    return kExitFailure;
  }
  const Result<IndexManifest> manifest = store->readIndexManifest();
  if (!manifest) {
    printError(manifest.error().message);
    return kExitFailure;
  }
  int64_t postings = 0, indexBytes = 0;
  const std::string folder = index::indexFolderOf(catalogPath);
  for (const IndexSegment& segment : manifest->segments) {
    postings += segment.postingCount;
    indexBytes += int64_t(index::fileBytes(folder + "/" + segment.file));
  }
  // A reader's view of the index: usable, or why not.
  Result<std::shared_ptr<const index::IndexReader>> reader =
      index::IndexReader::open(catalogPath, FingerprintConfig{});
  const double hours = info->totalSeconds / 3600.0;
  const double megabytes = double(info->fileBytes + indexBytes) / 1e6;
  // When the manifest's settings can't be worked out, the line below shows its hashing text as it
  // stands, so info can still describe such a catalog.
  const Result<FingerprintConfig> settings =
      filingSettings(*manifest, FingerprintConfig{}, catalogPath);
  // The last figure is catalog and index together in units of a million bytes: 30 MB plus 10 MB
  // for 2 hours gives 20. An empty catalog has 0 hours and reports 0 instead of dividing by it.
  printLine({{"catalog", catalogPath},
             {"hashing", settings ? hashingName(hashingOf(*settings)) : manifest->hashing},
             {"tracks", info->trackCount},
             {"hours", hours},
             {"peaks", info->peakCount},
             {"bytes", info->fileBytes},
             {"index", folder},
             {"indexSegments", manifest->segments.size()},
             {"indexPostings", postings},
             {"indexBytes", indexBytes},
             {"indexUsable", bool(reader)},
             {"megabytesPerHour", hours > 0 ? megabytes / hours : 0.0}});
  // An unusable index is a finding of info, not a failure of it: the line shows indexUsable as
  // false, the reason goes to standard error and the status stays kExitOk.
  if (!reader) printError(reader.error().message);
  return kExitOk;
}

int runReindex(const std::string& catalogPath, std::optional<Hashing> hashing) {
  std::error_code ec;
  // Must come before the writer is opened, since that is also how add makes a new catalog. A
  // mistyped path would otherwise end up as a new, empty one.
  if (!std::filesystem::exists(catalogPath, ec)) {
    printError("no catalog at " + catalogPath);
    return kExitFailure;
  }
  std::unique_ptr<index::CatalogWriter> writer = openWriter(catalogPath, hashing);
  if (!writer) return kExitFailure;
  // Read from the opened writer, so it names the kind now in force even when none was asked for.
  const nlohmann::json done = {{"reindexed", catalogPath},
                               {"hashing", hashingName(hashingOf(writer->settings()))}};
  // Opening the writer already rebuilt an index that did not match (or was of another kind than
  // asked for); a current one is rebuilt here.
  if (writer->rebuiltOnOpen()) {
    printLine(done);
    return kExitOk;
  }
  if (Result<void> rebuilt = writer->rebuildIndex(); !rebuilt) {
    printError("cannot rebuild the index: " + rebuilt.error().message);
    return kExitFailure;
  }
  printLine(done);
  return kExitOk;
}

int runMatch(const std::string& catalogPath, const std::string& file, double startSeconds,
             double durationSeconds) {
  kavlo::ffmpeg::silenceLibraryLogging();
  // The catalog and its index, read in place; the session gets the reader opened here.
  Result<std::shared_ptr<const index::IndexReader>> reader =
      index::IndexReader::open(catalogPath, FingerprintConfig{});
  const bool catalogUsable = bool(reader);
  if (!reader) printError(reader.error().message);
  // Declared before the session, which reports to it, so that it is destroyed after the session on
  // every way out.
  LinePrinter printer;
  FingerprintSessionOptions options;
  options.catalogPath = catalogPath;
  if (reader) {
    // The callback ignores the path and configuration it is handed and returns the reader opened
    // above, which saves opening the index a second time.
    options.openCatalog = [index = std::shared_ptr<const PostingLookup>(*reader)](
                              const std::string&, const FingerprintConfig&)
        -> Result<std::shared_ptr<const PostingLookup>> { return index; };
  } else {
    // Without a reader the session is left to open the catalog itself and the file is still
    // streamed, so any lines it reports are printed before the failure status is returned.
    options.openCatalog = index::openCatalogIndex;
  }
  // A file decodes much faster than it would play, so the sender has to wait for the session and
  // not outrun it.
  options.blockWhenFull = true;
  auto session = openFingerprintSession(printer, options);
  std::vector<float> pending;
  int64_t sampleTime = 0;
  DecodedFormat format;
  // Sends the first frames of pending, which must hold at least frames times channelCount floats.
  // The view points into pending, so the samples are erased only after the call. 5000 stereo
  // frames go out as 2048 at time 0, 2048 at 2048 and, after decoding, the last 904 at 4096.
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
                        // Set before any send, which reads the channel count and rate from it.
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
  // Sends the remainder, shorter than one full buffer. The channel count is tested first because
  // it divides, and the callback may never have set the format.
  if (format.channelCount > 0 && !pending.empty()) send(pending.size() / format.channelCount);
  // The session is finished and destroyed before matched() is read, so that results it delivers
  // while ending still count.
  session->finish();
  session.reset();
  // Checked before the match result, so that a catalog which couldn't be searched isn't reported
  // as an excerpt that matched nothing.
  if (!catalogUsable) return kExitFailure;
  return printer.matched() ? kExitOk : kExitNoMatch;
}

}  // namespace kavlo::recognition
