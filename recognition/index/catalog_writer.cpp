#include "recognition/index/catalog_writer.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "recognition/fingerprint/reference_postings.h"
#include "recognition/index/index_reader.h"
#include "recognition/index/posix/index_files.h"
#include "recognition/index/segment_batches.h"
#include "recognition/index/segment_merge.h"

namespace kavlo::recognition::index {
namespace {

constexpr const char* kSegmentSuffix = ".kvi";
// Tier t holds segments of [kTierBase * 4^(t-1), kTierBase * 4^t) postings (tier 0 below the base).
constexpr uint64_t kTierBase = 1 << 16;
constexpr size_t kTierFanIn = 4;
// Merges a single add may do: outputs up to this many postings (about five hours of audio, a
// second or two). Larger merges wait for the end of a run that added enough, or a rebuild.
constexpr uint64_t kAddMergeLimit = uint64_t(1) << 21;
// The end of a writer's run merges full tiers of up to this many times the postings it added.
constexpr uint64_t kRunMergeFactor = 4;
// A rebuild runs on at most this many threads by default.
constexpr unsigned kRebuildThreads = 8;

int tierOf(int64_t postings) {
  int tier = 0;
  for (uint64_t limit = kTierBase; uint64_t(postings) >= limit && tier < 30; limit *= 4) ++tier;
  return tier;
}

std::vector<TrackPosting> postingsOf(const PeakList& peaks, const FingerprintConfig& config,
                                     uint32_t slot) {
  std::vector<TrackPosting> out;
  appendTrackPostings(peaks, config, slot, out);
  return out;
}

// The parts of a merge on several threads, as files in the index folder next to the segment
// being made (a killed writer's are removed by the next writer, as unlisted files).
class FolderScratch final : public MergeScratch {
 public:
  FolderScratch(std::string stem, size_t parts) : stem_(std::move(stem)), files_(parts) {}
  ~FolderScratch() override {
    for (size_t i = 0; i < files_.size(); ++i) {
      files_[i].reset();
      (void)removeFile(pathOf(i));
    }
  }
  Result<ByteSink*> create(size_t part) override {
    if (part >= files_.size()) return makeError("no such merge part");
    Result<std::unique_ptr<NewFile>> file = NewFile::create(pathOf(part));
    if (!file) return file.error();
    files_[part] = std::move(*file);
    return static_cast<ByteSink*>(files_[part].get());
  }
  Result<void> append(size_t part, ByteSink& sink) override {
    if (part >= files_.size() || !files_[part]) return makeError("no such merge part");
    if (Result<void> placed = files_[part]->commit(); !placed) return placed;
    files_[part].reset();
    Result<void> copied = copyFile(pathOf(part), sink);
    (void)removeFile(pathOf(part));
    return copied;
  }

 private:
  std::string pathOf(size_t part) const { return stem_ + ".merge-" + std::to_string(part); }
  static Result<void> copyFile(const std::string& path, ByteSink& sink) {
    Result<std::unique_ptr<MappedFile>> file = MappedFile::open(path);
    if (!file) return file.error();
    const std::span<const uint8_t> bytes = (*file)->bytes();
    constexpr size_t kChunk = size_t(8) << 20;
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
      if (Result<void> w = sink.write(bytes.data() + at, std::min(kChunk, bytes.size() - at)); !w)
        return w;
    }
    return {};
  }
  std::string stem_;
  std::vector<std::unique_ptr<NewFile>> files_;
};

}  // namespace

CatalogWriter::CatalogWriter(std::unique_ptr<CatalogStore> store, std::string folder,
                             const FingerprintConfig& config)
    : store_(std::move(store)),
      folder_(std::move(folder)),
      config_(config),
      settingsKey_(postingSettingsKey(config)),
      digest_(settingsDigest(settingsKey_)) {}

Result<std::unique_ptr<CatalogWriter>> CatalogWriter::open(const std::string& catalogPath,
                                                           const FingerprintConfig& config,
                                                           std::optional<Hashing> hashing) {
  Result<std::unique_ptr<CatalogStore>> store = CatalogStore::openForWriting(catalogPath, config);
  if (!store) return store.error();
  // Writers keep the catalog's kind unless told to convert it.
  Result<IndexManifest> manifest = (*store)->readIndexManifest();
  if (!manifest) return manifest.error();
  Result<FingerprintConfig> settings =
      hashing ? Result<FingerprintConfig>(withHashing(config, *hashing))
              : filingSettings(*manifest, config, catalogPath);
  if (!settings) return settings.error();
  const std::string folder = indexFolderOf(catalogPath);
  if (Result<void> made = ensureFolder(folder); !made) return made.error();
  std::unique_ptr<CatalogWriter> writer(new CatalogWriter(std::move(*store), folder, *settings));
  if (Result<void> current = writer->makeCurrent(); !current) return current.error();
  return writer;
}

std::string CatalogWriter::newSegmentName() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char name[96];
  std::snprintf(name, sizeof name, "seg-%lld%09ld-%d-%llu%s", static_cast<long long>(now.tv_sec),
                now.tv_nsec, int(::getpid()), static_cast<unsigned long long>(nameCounter_++),
                kSegmentSuffix);
  return name;
}

Result<void> CatalogWriter::makeCurrent() {
  Result<std::unique_ptr<FolderLock>> lock = FolderLock::acquire(folder_);
  if (!lock) return lock.error();
  Result<IndexManifest> manifest = store_->readIndexManifest();
  if (!manifest) return manifest.error();
  bool current = manifest->settingsKey == settingsKey_;
  // Every segment listed must be there and readable by this build (an older build's segment
  // format is not).
  for (size_t i = 0; current && i < manifest->segments.size(); ++i) {
    Result<std::unique_ptr<MappedFile>> file =
        MappedFile::open(folder_ + "/" + manifest->segments[i].file);
    current = file && SegmentView::open((*file)->bytes(), digest_);
  }
  if (!current) {
    lock->reset();
    rebuiltOnOpen_ = true;
    return rebuildIndex(RebuildOptions{});
  }
  return removeUnlisted();
}

Result<void> CatalogWriter::removeUnlisted() {
  // Called with the lock held: every file a writer is still making is its own, under the lock.
  Result<IndexManifest> manifest = store_->readIndexManifest();
  if (!manifest) return manifest.error();
  Result<std::vector<std::string>> files = listFiles(folder_);
  if (!files) return files.error();
  for (const std::string& name : *files) {
    if (name == "writer.lock") continue;
    const bool listed = std::any_of(manifest->segments.begin(), manifest->segments.end(),
                                    [&](const IndexSegment& s) { return s.file == name; });
    if (!listed) (void)removeFile(folder_ + "/" + name);
  }
  return {};
}

Result<int64_t> CatalogWriter::addTrack(const TrackMetadata& metadata, const PeakList& peaks) {
  std::vector<TrackPosting> postings = postingsOf(peaks, config_, 0);
  Result<std::unique_ptr<FolderLock>> lock = FolderLock::acquire(folder_);
  if (!lock) return lock.error();
  std::string written;
  Result<int64_t> id =
      store_->putTrack(metadata, peaks, [&](int64_t trackId) -> Result<FiledPostings> {
        const std::string name = newSegmentName();
        Result<std::unique_ptr<NewFile>> file = NewFile::create(folder_ + "/" + name);
        if (!file) return file.error();
        Result<uint64_t> count = writeSegment(postings, {uint32_t(trackId)}, digest_, **file);
        if (!count) return count.error();
        if (Result<void> placed = (*file)->commit(); !placed) return placed.error();
        written = name;
        postingsAdded_ += *count;
        return FiledPostings{name, int64_t(*count)};
      });
  if (!id) {
    if (!written.empty()) (void)removeFile(folder_ + "/" + written);
    return id;
  }
  // The new segment's id: the newest segment of the manifest named so.
  Result<IndexManifest> manifest = store_->readIndexManifest();
  if (!manifest) return manifest.error();
  for (const IndexSegment& s : manifest->segments) {
    if (s.file == written) made_.insert(s.id);
  }
  if (Result<void> merged = mergeTiers(kAddMergeLimit); !merged) return merged.error();
  return id;
}

Result<void> CatalogWriter::removeTrack(int64_t id) {
  Result<std::unique_ptr<FolderLock>> lock = FolderLock::acquire(folder_);
  if (!lock) return lock.error();
  if (Result<void> removed = store_->removeTrack(id); !removed) return removed;
  Result<std::vector<std::string>> empty = store_->dropEmptySegments();
  if (!empty) return empty.error();
  for (const std::string& name : *empty) (void)removeFile(folder_ + "/" + name);
  return {};
}

Result<void> CatalogWriter::mergeTiers(uint64_t limit) {
  for (;;) {
    Result<IndexManifest> manifest = store_->readIndexManifest();
    if (!manifest) return manifest.error();
    std::map<int, std::vector<IndexSegment>> tiers;
    for (const IndexSegment& s : manifest->segments) tiers[tierOf(s.postingCount)].push_back(s);
    const std::vector<IndexSegment>* chosen = nullptr;
    for (const auto& [tier, members] : tiers) {
      if (members.size() < kTierFanIn) continue;
      uint64_t total = 0;
      for (const IndexSegment& s : members) total += uint64_t(s.postingCount);
      if (total <= limit) chosen = &members;
      break;
    }
    if (!chosen) return {};
    if (Result<void> merged = merge(*chosen, *manifest); !merged) return merged;
  }
}

Result<void> CatalogWriter::merge(const std::vector<IndexSegment>& segments,
                                  const IndexManifest& manifest, unsigned threads) {
  std::map<int64_t, int64_t> segmentOfTrack;
  for (const IndexedTrack& t : manifest.tracks) segmentOfTrack[t.trackId] = t.segment;
  std::vector<std::unique_ptr<MappedFile>> files;
  std::vector<SegmentView> views;
  views.reserve(segments.size());
  for (const IndexSegment& s : segments) {
    Result<std::unique_ptr<MappedFile>> file = MappedFile::open(folder_ + "/" + s.file);
    if (!file) return file.error();
    Result<SegmentView> view = SegmentView::open((*file)->bytes(), digest_);
    if (!view) return makeError("cannot merge " + s.file + ": " + view.error().message);
    files.push_back(std::move(*file));
    views.push_back(*view);
  }
  std::vector<MergeInput> inputs;
  for (size_t i = 0; i < segments.size(); ++i) {
    MergeInput in{&views[i], std::vector<bool>(views[i].trackCount(), false)};
    for (uint32_t slot = 0; slot < views[i].trackCount(); ++slot) {
      const auto it = segmentOfTrack.find(views[i].trackId(slot));
      in.liveSlots[slot] = it != segmentOfTrack.end() && it->second == segments[i].id;
    }
    inputs.push_back(std::move(in));
  }
  const std::string name = newSegmentName();
  Result<std::unique_ptr<NewFile>> file = NewFile::create(folder_ + "/" + name);
  if (!file) return file.error();
  // Hashes every query skips keep only their count; the catalog's postings set the bar, as they
  // do at lookup.
  uint64_t catalogPostings = 0;
  for (const IndexedTrack& t : manifest.tracks) catalogPostings += uint64_t(t.postingCount);
  const StopListBar bar(config_, catalogPostings);
  FolderScratch scratch(folder_ + "/" + name, std::max(1u, threads));
  Result<uint64_t> count = mergeSegments(
      inputs, digest_, **file, [&bar](uint32_t hash) { return bar(hash); },
      MergeThreads{threads, &scratch});
  if (!count) return count.error();
  if (Result<void> placed = (*file)->commit(); !placed) return placed.error();
  std::vector<int64_t> replaced;
  for (const IndexSegment& s : segments) replaced.push_back(s.id);
  Result<int64_t> merged = store_->replaceSegments(replaced, name, int64_t(*count));
  if (!merged) {
    (void)removeFile(folder_ + "/" + name);
    return merged.error();
  }
  const bool ours = std::any_of(replaced.begin(), replaced.end(),
                                [&](int64_t id) { return made_.count(id) > 0; });
  for (int64_t id : replaced) made_.erase(id);
  if (ours) made_.insert(*merged);
  // Readers that mapped the replaced files keep reading them; new readers see the merged one.
  for (const IndexSegment& s : segments) (void)removeFile(folder_ + "/" + s.file);
  return {};
}

Result<void> CatalogWriter::finish() {
  Result<std::unique_ptr<FolderLock>> lock = FolderLock::acquire(folder_);
  if (!lock) return lock.error();
  Result<IndexManifest> manifest = store_->readIndexManifest();
  if (!manifest) return manifest.error();
  std::vector<IndexSegment> ours;
  for (const IndexSegment& s : manifest->segments) {
    if (made_.count(s.id)) ours.push_back(s);
  }
  if (ours.size() >= 2) {
    if (Result<void> merged = merge(ours, *manifest); !merged) return merged;
  }
  // Full tiers are merged up to a size in proportion to what this run added, so that a run pays
  // for merges in proportion to its own work and adding one track stays quick.
  if (Result<void> merged = mergeTiers(std::max(kAddMergeLimit, kRunMergeFactor * postingsAdded_));
      !merged) {
    return merged;
  }
  return removeUnlisted();
}

Result<void> CatalogWriter::rebuildIndex(const RebuildOptions& options) {
  Result<std::unique_ptr<FolderLock>> lock = FolderLock::acquire(folder_);
  if (!lock) return lock.error();
  // Batches of tracks become segments (on worker threads); the batches are then merged into one.
  // A batch ends at a peak count, so the batches do not depend on the threads.
  unsigned threads = options.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kRebuildThreads);
  BatchSegmentWriter writer(config_, digest_, threads);
  std::vector<std::string> names;
  std::vector<std::pair<int64_t, double>> tracks;  // id and duration, in batch order
  BatchSegmentWriter::Batch batch;
  size_t batchPeaks = 0;
  const auto submit = [&]() -> Result<void> {
    if (batch.trackIds.empty()) return {};
    batch.path = folder_ + "/" + newSegmentName();
    names.push_back(batch.path.substr(folder_.size() + 1));
    Result<void> queued = writer.submit(std::move(batch));
    batch = BatchSegmentWriter::Batch{};
    batchPeaks = 0;
    return queued;
  };
  Result<void> read = store_->forEachTrack([&](const CatalogTrack& track) -> Result<void> {
    batch.trackIds.push_back(uint32_t(track.id));
    batch.peaks.push_back(track.peaks);
    tracks.emplace_back(track.id, track.metadata.durationSeconds);
    batchPeaks += track.peaks.size();
    if (batchPeaks >= std::max<size_t>(1, options.batchPeaks)) return submit();
    return {};
  });
  Result<void> submitted = read ? submit() : Result<void>{};
  Result<std::vector<BatchSegmentWriter::Written>> written = writer.finish();
  if (!read || !submitted || !written) {
    for (const std::string& name : names) (void)removeFile(folder_ + "/" + name);
    if (!read) return read;
    if (!submitted) return submitted;
    return written.error();
  }
  std::vector<IndexSegment> segments;
  std::vector<IndexedTrack> indexed;
  size_t next = 0;
  for (size_t b = 0; b < written->size(); ++b) {
    const BatchSegmentWriter::Written& w = (*written)[b];
    segments.push_back(IndexSegment{0, names[b], int64_t(w.postings)});
    for (int64_t postings : w.trackPostings) {
      indexed.push_back(
          IndexedTrack{tracks[next].first, int64_t(b), postings, tracks[next].second});
      ++next;
    }
  }
  if (Result<void> reset = store_->resetIndex(settingsKey_, segments, indexed); !reset) {
    return reset;
  }
  if (Result<void> tidy = removeUnlisted(); !tidy) return tidy;
  Result<IndexManifest> manifest = store_->readIndexManifest();
  if (!manifest) return manifest.error();
  // Merged even when one batch held every track: the merge applies the stop-list bar, so that a
  // small catalog's rebuild files what its adds filed.
  const unsigned mergeThreads = options.mergeThreads > 0 ? options.mergeThreads : threads;
  if (!manifest->segments.empty()) return merge(manifest->segments, *manifest, mergeThreads);
  return {};
}

}  // namespace kavlo::recognition::index
