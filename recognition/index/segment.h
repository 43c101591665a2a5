// One index segment: writing it as a stream of hash groups in ascending hash order, and reading
// it in place from mapped bytes. Pure logic over byte spans and a sink; the files themselves are
// handled by index_files.h.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result/result.h"
#include "recognition/index/segment_format.h"

namespace kavlo::recognition::index {

struct SlotPosting {
  uint32_t slot = 0;  // the segment's track slot
  uint32_t value = 0;
  bool operator<(const SlotPosting& o) const {
    return slot != o.slot ? slot < o.slot : value < o.value;
  }
};

// Where a segment's bytes go (a file being written). Writes in order; any thread, one at a time.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void> write(const void* data, size_t bytes) = 0;
};

// Where a segment files its groups: directoryBits of the keyBits bits of a hash pick its bucket.
struct SegmentLayout {
  uint32_t directoryBits = 0;
  uint32_t keyBits = 0;
  uint64_t buckets() const { return uint64_t(1) << directoryBits; }
  uint64_t bucketOf(uint32_t hash) const { return uint64_t(hash) >> (keyBits - directoryBits); }
  // The first hash of a bucket (buckets() for the end: 2^keyBits).
  uint64_t firstHash(uint64_t bucket) const { return bucket << (keyBits - directoryBits); }
};
// The layout of a segment of about expectedHashes distinct hashes, below 2^keyBits.
SegmentLayout segmentLayoutFor(uint64_t expectedHashes, uint32_t keyBits);

class SegmentWriter {
 public:
  // trackIds: the catalog id of each slot, ascending. expectedHashes sizes the directory; every
  // hash added is below 2^keyBits (keyBitsOf the largest).
  SegmentWriter(ByteSink& sink, std::vector<uint32_t> trackIds, uint64_t expectedHashes,
                uint32_t keyBits, uint64_t settingsDigest);
  // A part of a segment written in parts (each on its own thread): the groups of buckets
  // [firstBucket, endBucket) of a segment of this layout and trackCount slots, data alone, its
  // offsets counted from the part's first byte. joinSegmentParts makes the segment.
  SegmentWriter(ByteSink& sink, uint32_t trackCount, SegmentLayout layout, uint64_t firstBucket,
                uint64_t endBucket);
  // Adds the postings filed under one hash, sorted by slot, then value (slots <
  // trackIds.size()). Hashes must come in strictly ascending order.
  Result<void> addGroup(uint32_t hash, std::span<const SlotPosting> postings);
  // Adds a count-only group: count postings (at least 2) are filed under the hash and left out.
  Result<void> addCountOnly(uint32_t hash, uint64_t count);
  // Writes the tables and the footer.
  Result<void> finish();
  // The postings written out (those of count-only groups are not).
  uint64_t postingCount() const { return footer_.postingCount; }

  // What a part holds: where each of its buckets starts (from the part's first byte), its bytes,
  // postings and distinct hashes.
  struct Part {
    std::vector<uint64_t> directory;
    uint64_t bytes = 0;
    uint64_t postingCount = 0;
    uint64_t hashCount = 0;
  };
  // Ends a part (instead of finish).
  Result<Part> finishPart();

 private:
  Result<void> flush();
  Result<void> startGroup(uint32_t hash);
  ByteSink& sink_;
  std::vector<uint32_t> trackIds_;
  SegmentFooter footer_;
  std::vector<uint64_t> directory_;  // bucket starts; filled as buckets are passed
  uint64_t written_ = 0;             // bytes handed to the sink
  std::string pending_;
  uint64_t nextBucket_ = 0;
  uint64_t endBucket_ = 0;
  uint64_t previousHash_ = 0;
  bool anyHash_ = false;
};

// Writes a segment from parts written apart, buckets in order from 0 to the layout's end: the
// magic, each part's bytes (appendPart(i, sink) appends part i's to sink), the track table, the
// directory and the footer. The segment is the one a single writer makes of the same groups.
Result<void> joinSegmentParts(ByteSink& sink, const std::vector<uint32_t>& trackIds,
                              SegmentLayout layout, uint64_t settingsDigest,
                              const std::vector<SegmentWriter::Part>& parts,
                              const std::function<Result<void>(size_t, ByteSink&)>& appendPart);

// A segment read in place. Holds a view of bytes it does not own (a mapping that outlives it).
// Lookups never read outside the bytes, whatever they hold.
class SegmentView {
 public:
  static Result<SegmentView> open(std::span<const uint8_t> bytes, uint64_t settingsDigest);

  uint32_t trackCount() const { return footer_.trackCount; }
  uint32_t trackId(uint32_t slot) const;
  uint64_t postingCount() const { return footer_.postingCount; }
  uint32_t hashCount() const { return footer_.hashCount; }
  uint32_t keyBits() const { return footer_.keyBits; }
  SegmentLayout layout() const { return {footer_.directoryBits, footer_.keyBits}; }
  // The first hash of the bucket where the first fraction (0 to 1) of the data ends (to split
  // work by bytes).
  uint64_t hashAtDataFraction(double fraction) const;

  // Appends the postings filed under hash.
  void lookup(uint32_t hash, std::vector<SlotPosting>& out) const;

  // The postings filed under one hash, found but not decoded: their count comes from the group's
  // head, so that a reader can weigh a hash before it pays for its postings.
  struct Group {
    const uint8_t* at = nullptr;  // the group's encoding (posting_codec.h)
    const uint8_t* end = nullptr;
    uint64_t count = 0;      // 0 when nothing is filed under the hash
    bool countOnly = false;  // the postings were left out: read gives none
  };
  Group group(uint32_t hash) const;
  // Appends the postings of a group this view found.
  void read(const Group& group, std::vector<SlotPosting>& out) const;
  // The same for the postings of some slots only (ascending).
  void readSlots(const Group& group, std::span<const uint32_t> slots,
                 std::vector<SlotPosting>& out) const;
  // The slot of a catalog track id; false when the segment has none for it.
  bool slotOf(uint32_t trackId, uint32_t& slot) const;

  // Walks every group in ascending hash order (for merging).
  class Cursor {
   public:
    explicit Cursor(const SegmentView& view) : view_(&view) {}
    // A walk from the first group of a hash at or above fromHash.
    Cursor(const SegmentView& view, uint64_t fromHash);
    // The next group; false at the end (or at damage, which ends the walk). countOnly is the
    // count of a count-only group (postings then empty), else 0.
    bool next(uint32_t& hash, std::vector<SlotPosting>& postings, uint64_t& countOnly);

   private:
    const SegmentView* view_;
    uint64_t bucket_ = 0;
    const uint8_t* at_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint64_t previous_ = 0;
    uint64_t from_ = 0;
    bool started_ = false;
  };

 private:
  bool bucketRange(uint64_t bucket, const uint8_t*& begin, const uint8_t*& end) const;
  // Where the group of hash starts (after its key) and its bucket ends; false when none.
  bool find(uint32_t hash, const uint8_t*& group, const uint8_t*& end) const;
  std::span<const uint8_t> bytes_;
  SegmentFooter footer_;
};

}  // namespace kavlo::recognition::index
