/*
 * Opens a catalog's index as one consistent snapshot and answers hash lookups from it. Opening
 * reads the manifest, maps the segment files it lists and translates each segment's slots into
 * positions in the manifest's track list; a slot without a live position has its postings dropped
 * at query time. The bounded lookups first gather the hash's group from the segments and decode
 * postings only when the total stays within the limit. Once open returns, the index data no longer
 * changes, so lookups need just per-thread scratch space, while metadata reads take turns on the
 * store.
 */
#include "recognition/index/index_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "recognition/fingerprint/reference_postings.h"

namespace kavlo::recognition::index {
namespace {

// A writer may retire a segment between the manifest read and its mapping; the manifest is then
// read again.
constexpr int kOpenAttempts = 5;

}  // namespace

std::string indexFolderOf(const std::string& catalogPath) {
  return catalogPath + ".index";
}

std::string rebuildAdvice(const std::string& catalogPath) {
  return "run kavlo-recognition-catalog --catalog " + catalogPath + " reindex to rebuild it";
}

Result<std::shared_ptr<const IndexReader>> IndexReader::open(const std::string& catalogPath,
                                                             const FingerprintConfig& config) {
  Result<std::unique_ptr<CatalogStore>> store = CatalogStore::openReadOnly(catalogPath, config);
  if (!store) return store.error();
  const std::string folder = indexFolderOf(catalogPath);
  const auto unusable = [&](const std::string& why) {
    return makeError("the fingerprint index of catalog " + catalogPath + " " + why + "; " +
                     rebuildAdvice(catalogPath));
  };
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    Result<IndexManifest> manifest = (*store)->readIndexManifest();
    if (!manifest) return manifest.error();
    const Result<FingerprintConfig> settings = filingSettings(*manifest, config, catalogPath);
    if (!settings) return settings.error();
    const std::string key = postingSettingsKey(*settings);
    const uint64_t digest = settingsDigest(key);
    const bool emptyCatalog = manifest->tracks.empty() && manifest->segments.empty();
    // An empty settings key is accepted only while the catalog has neither tracks nor segments;
    // the reader then has nothing to map and its lookups find nothing.
    if (manifest->settingsKey != key && !(manifest->settingsKey.empty() && emptyCatalog)) {
      return unusable(manifest->settingsKey.empty()
                          ? "is missing or does not cover every track"
                          : "was made by another version or with other settings");
    }
    // A fresh reader for each attempt, so that totals and segments gathered before a segment
    // turned out to be missing are not counted twice.
    std::shared_ptr<IndexReader> reader(new IndexReader());
    static std::atomic<uint64_t> serials{0};
    // The first serial is 1, which leaves 0 free to mean "no reader yet" in the per-thread cache
    // of lookupTracksAtMost. An address would not do as the key, since a later reader may be
    // allocated where a destroyed one was.
    reader->serial_ = ++serials;
    reader->guidedPairs_ = settings->guidedPairs;
    for (const IndexedTrack& t : manifest->tracks) {
      reader->trackIds_.push_back(t.trackId);
      reader->totals_.postingCount += uint64_t(t.postingCount);
      reader->totals_.totalSeconds += t.durationSeconds;
    }
    reader->totals_.trackCount = manifest->tracks.size();
    bool retired = false;
    for (const IndexSegment& s : manifest->segments) {
      Result<std::unique_ptr<MappedFile>> file = MappedFile::open(folder + "/" + s.file);
      // Only a missing file leads to another manifest read; any other failure ends the open at
      // once.
      if (!file && file.error().code == ENOENT) {
        retired = true;
        break;
      }
      if (!file) return unusable("cannot be read (" + file.error().message + ")");
      Result<SegmentView> view = SegmentView::open((*file)->bytes(), digest);
      if (!view) {
        // The two cases are told apart by the wording of the error, so this text and the message
        // from SegmentView::open have to change together.
        const bool older = view.error().message.find("another format") != std::string::npos;
        return unusable((older ? "was written by another version (" : "is damaged (") + s.file +
                        ": " + view.error().message + ")");
      }
      // Moving the unique_ptr leaves the mapped address as it was, so the view made over those
      // bytes still holds; the file must live as long as the view.
      Segment segment{std::move(*file), *view, {}};
      segment.positions.assign(view->trackCount(), kDead);
      for (uint32_t slot = 0; slot < view->trackCount(); ++slot) {
        const int64_t id = view->trackId(slot);
        // The binary search relies on the manifest's tracks being in ascending id order.
        const auto it =
            std::lower_bound(manifest->tracks.begin(), manifest->tracks.end(), id,
                             [](const IndexedTrack& t, int64_t v) { return t.trackId < v; });
        // A track counts only in the segment the manifest names for it. If id 7 has slots in
        // segments 3 and 5 and the manifest says 5, its slot in 3 stays kDead and its postings are
        // not reported twice.
        if (it != manifest->tracks.end() && it->trackId == id && it->segment == s.id) {
          segment.positions[slot] = uint32_t(it - manifest->tracks.begin());
        }
      }
      reader->segments_.push_back(std::move(segment));
    }
    if (retired) continue;
    // Handed over only on success, because a further attempt reads the manifest through the same
    // store.
    reader->store_ = std::move(*store);
    return std::shared_ptr<const IndexReader>(std::move(reader));
  }
  return unusable("kept changing while it was opened");
}

Result<std::shared_ptr<const PostingLookup>> openCatalogIndex(const std::string& catalogPath,
                                                              const FingerprintConfig& config) {
  Result<std::shared_ptr<const IndexReader>> reader = IndexReader::open(catalogPath, config);
  if (!reader) return reader.error();
  return std::shared_ptr<const PostingLookup>(*reader);
}

void IndexReader::append(const Segment& segment, const SegmentView::Group& group,
                         std::vector<PostingHit>& out) {
  thread_local std::vector<SlotPosting> found;
  found.clear();
  segment.view.read(group, found);
  for (const SlotPosting& p : found) {
    const uint32_t position = segment.positions[p.slot];
    if (position != kDead) out.push_back(PostingHit{position, p.value});
  }
}

void IndexReader::lookup(uint32_t hash, std::vector<PostingHit>& out) const {
  for (const Segment& segment : segments_) append(segment, segment.view.group(hash), out);
}

// On true, groups has one entry per segment in the order of segments_, which the callers index by;
// on false it may stop short and must not be used. With a limit of 100, groups of 60 and 40 pass,
// while 60 and 41 fail at the second segment.
bool IndexReader::groupsAtMost(uint32_t hash, size_t limit,
                               std::vector<SegmentView::Group>& groups) const {
  // Every segment's group head first, so that a common hash costs no decoding. The counts
  // include postings of tracks removed since the segment was written: a removal does not make a
  // common hash rare. A hash a merge kept as its count alone was over every query's limit then,
  // and is taken as over it now.
  groups.clear();
  uint64_t filed = 0;
  for (const Segment& segment : segments_) {
    groups.push_back(segment.view.group(hash));
    filed += groups.back().count;
    if (filed > limit || groups.back().countOnly) return false;
  }
  return true;
}

bool IndexReader::lookupAtMost(uint32_t hash, size_t limit, std::vector<PostingHit>& out) const {
  thread_local std::vector<SegmentView::Group> groups;
  // Refused before anything is appended, so out is unchanged when the answer is false.
  if (!groupsAtMost(hash, limit, groups)) return false;
  for (size_t s = 0; s < segments_.size(); ++s) append(segments_[s], groups[s], out);
  return true;
}

// The limit applies to all postings filed under the hash, not just those of the wanted tracks.
// tracks holds positions and has to be ascending, so that the slots gathered from it are too.
bool IndexReader::lookupTracksAtMost(uint32_t hash, size_t limit, std::span<const uint32_t> tracks,
                                     std::vector<PostingHit>& out) const {
  thread_local std::vector<SegmentView::Group> groups;
  thread_local std::vector<SlotPosting> found;
  thread_local std::vector<uint32_t> slots;
  // Each segment's slot of a track (kDead: none), found when first asked for and kept per thread
  // for this reader.
  constexpr uint32_t kUnknown = kDead - 1;
  thread_local uint64_t cachedReader = 0;
  thread_local std::vector<std::vector<uint32_t>> slotOfTrack;
  if (!groupsAtMost(hash, limit, groups)) return false;
  // A thread that alternates between readers refills the table at every switch, at one entry per
  // segment and track: 3 segments and 1000 tracks take 3000 entries.
  if (cachedReader != serial_) {
    cachedReader = serial_;
    slotOfTrack.assign(segments_.size(), std::vector<uint32_t>(trackIds_.size(), kUnknown));
  }
  for (size_t s = 0; s < segments_.size(); ++s) {
    if (groups[s].count == 0) continue;
    const Segment& segment = segments_[s];
    slots.clear();
    for (const uint32_t track : tracks) {
      if (track >= trackIds_.size()) continue;
      uint32_t& slot = slotOfTrack[s][track];
      if (slot == kUnknown) {
        uint32_t at = 0;
        // The segment may still hold a track that the manifest files elsewhere, so finding the id
        // is not enough: the slot must also map back to this position.
        const bool here =
            segment.view.slotOf(uint32_t(trackIds_[track]), at) && segment.positions[at] == track;
        slot = here ? at : kDead;
      }
      if (slot != kDead) slots.push_back(slot);  // ascending: slots follow the ids' order
    }
    if (slots.empty()) continue;
    found.clear();
    segment.view.readSlots(groups[s], slots, found);
    // No kDead test is needed here, as each requested slot was matched to a live position above.
    for (const SlotPosting& p : found)
      out.push_back(PostingHit{segment.positions[p.slot], p.value});
  }
  return true;
}

std::optional<TrackMetadata> IndexReader::trackMetadata(uint32_t track) const {
  if (track >= trackIds_.size()) return std::nullopt;
  std::lock_guard lock(storeMutex_);
  Result<TrackMetadata> metadata = store_->trackMetadata(trackIds_[track]);
  if (!metadata) return std::nullopt;
  return std::move(*metadata);
}

}  // namespace kavlo::recognition::index
