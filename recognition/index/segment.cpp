/*
 * Writes an index segment as one forward stream and reads it back in place. The stream is a magic,
 * the posting groups in ascending hash order, the track ids, a directory of bucket offsets and a
 * footer. A writer either covers the whole segment and ends with finish, or covers a range of
 * buckets and ends with finishPart, after which joinSegmentParts shifts the parts' offsets and
 * adds the tables. A reader starts with open, uses the directory to reach a hash's bucket, and
 * walks the delta-coded hashes there; a cursor does the same walk across buckets.
 */
#include "recognition/index/segment.h"

#include "recognition/index/little_endian.h"
#include "recognition/index/posting_codec.h"

#include <algorithm>
#include <cstring>

namespace kavlo::recognition::index {
namespace {

// Checked after a group has been appended, so a buffer can grow past this by the size of that
// group.
constexpr size_t kFlushBytes = size_t(1) << 20;

// The bits of a hash below its bucket's, and its bucket, in a segment of these widths.
uint64_t lowBits(uint32_t hash, const SegmentFooter& f) {
  // With keyBits 24 and directoryBits 16, hash 0x123456 has bucket 0x1234 and low bits 0x56. With
  // equal widths the mask is 0, so a bucket holds at most one hash.
  return hash & ((uint64_t(1) << (f.keyBits - f.directoryBits)) - 1);
}

uint64_t bucketOf(uint32_t hash, const SegmentFooter& f) {
  // Widened first because the shift is 32 when keyBits is 32 and directoryBits 0, which is
  // undefined on a 32-bit value.
  return uint64_t(hash) >> (f.keyBits - f.directoryBits);
}

// The tables and footer that end a segment whose data ends at footer.dataEnd, after directory
// (every bucket's start and the data's end).
Result<void> writeTables(ByteSink& sink, SegmentFooter footer,
                         const std::vector<uint32_t>& trackIds,
                         const std::vector<uint64_t>& directory) {
  std::string pending;
  const auto flushed = [&]() -> Result<void> {
    Result<void> written = sink.write(pending.data(), pending.size());
    pending.clear();
    return written;
  };
  footer.trackTableOffset = footer.dataEnd;
  for (uint32_t id : trackIds) append32(pending, id);
  // pending holds just the track table here, so its size is the table's length. This has to come
  // before the first flush empties it.
  footer.directoryOffset = footer.dataEnd + pending.size();
  // The entry width is not stored: bucketRange derives it again from the footer's dataEnd, so both
  // sides must use the same rule.
  const bool narrow = directoryEntryBytes(footer.dataEnd) == 4;
  for (uint64_t start : directory) {
    if (narrow) {
      append32(pending, uint32_t(start));
    } else {
      append64(pending, start);
    }
    if (pending.size() >= kFlushBytes) {
      if (Result<void> r = flushed(); !r) return r;
    }
  }
  uint8_t bytes[kFooterBytes];
  encodeFooter(footer, bytes);
  pending.append(reinterpret_cast<const char*>(bytes), kFooterBytes);
  return flushed();
}

}  // namespace

SegmentLayout segmentLayoutFor(uint64_t expectedHashes, uint32_t keyBits) {
  SegmentLayout layout;
  layout.keyBits = std::min<uint32_t>(keyBits, 32);
  // The cap keeps keyBits - directoryBits from going below zero, as lowBits and bucketOf shift by
  // it.
  layout.directoryBits = std::min(directoryBitsFor(expectedHashes), layout.keyBits);
  return layout;
}

SegmentWriter::SegmentWriter(ByteSink& sink, std::vector<uint32_t> trackIds,
                             uint64_t expectedHashes, uint32_t keyBits, uint64_t settingsDigest)
    : sink_(sink), trackIds_(std::move(trackIds)) {
  const SegmentLayout layout = segmentLayoutFor(expectedHashes, keyBits);
  footer_.keyBits = layout.keyBits;
  footer_.directoryBits = layout.directoryBits;
  footer_.settingsDigest = settingsDigest;
  // Read from the member, since the parameter has been moved from by now.
  footer_.trackCount = uint32_t(trackIds_.size());
  endBucket_ = layout.buckets();
  directory_.reserve(size_t(endBucket_) + 1);
  // The magic goes through pending_ so that written_ + pending_.size() is a file offset from the
  // start: the first bucket begins right after the magic.
  pending_.assign(kSegmentMagic, sizeof kSegmentMagic);
}

// Writes a part without magic or track table, so its directory offsets count from the part's own
// start. The bucket range is clamped to the layout, and a reversed range becomes empty.
SegmentWriter::SegmentWriter(ByteSink& sink, uint32_t trackCount, SegmentLayout layout,
                             uint64_t firstBucket, uint64_t endBucket)
    : sink_(sink) {
  footer_.keyBits = layout.keyBits;
  footer_.directoryBits = layout.directoryBits;
  footer_.trackCount = trackCount;
  nextBucket_ = std::min(firstBucket, layout.buckets());
  endBucket_ = std::clamp(endBucket, nextBucket_, layout.buckets());
  directory_.reserve(size_t(endBucket_ - nextBucket_));
}

// Leaves written_ + pending_.size(), the offset of the next byte, unchanged. The bytes leave
// pending_ even when the sink reports an error, so a writer cannot be continued after one.
Result<void> SegmentWriter::flush() {
  if (pending_.empty()) return {};
  Result<void> written = sink_.write(pending_.data(), pending_.size());
  written_ += pending_.size();
  pending_.clear();
  return written;
}

// Writes a group's key; the caller must append the group's body right after it. All checks come
// before any change, so a refused hash leaves the writer as it was.
Result<void> SegmentWriter::startGroup(uint32_t hash) {
  if (anyHash_ && hash <= previousHash_) return makeError("posting groups out of order");
  if (keyBitsOf(hash) > footer_.keyBits) return makeError("a hash wider than the segment's");
  const uint64_t bucket = bucketOf(hash, footer_);
  // The lower bound is tested for the first hash alone: later ones ascend, and nextBucket_ is then
  // already one past the current bucket, so the test would refuse a second hash in the same
  // bucket.
  if ((!anyHash_ && bucket < nextBucket_) || bucket >= endBucket_) {
    return makeError("a hash outside the buckets being written");
  }
  const bool newBucket = !anyHash_ || bucket != bucketOf(uint32_t(previousHash_), footer_);
  // Buckets passed over get the same start as this one, which makes them empty ranges. With
  // nextBucket_ 3 and bucket 5, entries 3, 4 and 5 are all the current offset.
  while (nextBucket_ <= bucket) {
    directory_.push_back(written_ + pending_.size());
    ++nextBucket_;
  }
  const uint64_t low = lowBits(hash, footer_);
  const uint64_t previousLow = newBucket ? 0 : lowBits(uint32_t(previousHash_), footer_);
  // A bucket's first key is stored whole so that it can be read without the buckets before it. Low
  // bits 5, 9 and 20 are stored as 5, 4 and 11.
  appendVarint(pending_, newBucket ? low : low - previousLow);
  previousHash_ = hash;
  anyHash_ = true;
  if (footer_.hashCount < UINT32_MAX) ++footer_.hashCount;
  return {};
}

Result<void> SegmentWriter::addGroup(uint32_t hash, std::span<const SlotPosting> postings) {
  if (postings.empty()) return {};
  // Checked before startGroup, so that a bad posting does not leave a key without a body in the
  // stream. Equal neighbours are accepted.
  for (size_t i = 0; i < postings.size(); ++i) {
    if (postings[i].slot >= footer_.trackCount)
      return makeError("posting of an unknown track slot");
    if (i > 0 && postings[i] < postings[i - 1]) return makeError("postings out of order");
  }
  if (Result<void> started = startGroup(hash); !started) return started;
  encodeGroup(postings, footer_.trackCount, pending_);
  footer_.postingCount += postings.size();
  if (pending_.size() >= kFlushBytes) return flush();
  return {};
}

Result<void> SegmentWriter::addCountOnly(uint32_t hash, uint64_t count) {
  // A count of 1 is read back as an inline slot and value, so it has no place for the zero length
  // that marks a count-only group. These counts are not added to postingCount.
  if (count < 2) return makeError("a count-only group of fewer than two postings");
  if (Result<void> started = startGroup(hash); !started) return started;
  encodeCountOnly(count, pending_);
  if (pending_.size() >= kFlushBytes) return flush();
  return {};
}

Result<void> SegmentWriter::finish() {
  // Buckets after the last hash start at the data's end. The extra entry pushed below closes the
  // last bucket, whose end is read from the entry after it.
  while (nextBucket_ < endBucket_) {
    directory_.push_back(written_ + pending_.size());
    ++nextBucket_;
  }
  footer_.dataEnd = written_ + pending_.size();
  directory_.push_back(footer_.dataEnd);
  if (Result<void> flushed = flush(); !flushed) return flushed;
  return writeTables(sink_, footer_, trackIds_, directory_);
}

Result<SegmentWriter::Part> SegmentWriter::finishPart() {
  while (nextBucket_ < endBucket_) {
    directory_.push_back(written_ + pending_.size());
    ++nextBucket_;
  }
  if (Result<void> flushed = flush(); !flushed) return flushed.error();
  // written_ is the part's full length only after the flush above. The directory has no closing
  // entry here; joinSegmentParts adds a single one for all parts. It is moved out, so the writer
  // is spent.
  return Part{std::move(directory_), written_, footer_.postingCount, footer_.hashCount};
}

// Parts must come in bucket order, and appendPart must write exactly parts[i].bytes bytes, because
// the offsets are worked out from those sizes beforehand. If part 0 has 100 bytes, a bucket at 30
// in part 1 lands at 130 past the magic.
Result<void> joinSegmentParts(ByteSink& sink, const std::vector<uint32_t>& trackIds,
                              SegmentLayout layout, uint64_t settingsDigest,
                              const std::vector<SegmentWriter::Part>& parts,
                              const std::function<Result<void>(size_t, ByteSink&)>& appendPart) {
  SegmentFooter footer;
  footer.directoryBits = layout.directoryBits;
  footer.keyBits = layout.keyBits;
  footer.settingsDigest = settingsDigest;
  footer.trackCount = uint32_t(trackIds.size());
  std::vector<uint64_t> directory;
  directory.reserve(size_t(layout.buckets()) + 1);
  uint64_t at = sizeof kSegmentMagic;
  for (const SegmentWriter::Part& part : parts) {
    for (uint64_t start : part.directory) directory.push_back(at + start);
    at += part.bytes;
    footer.postingCount += part.postingCount;
    footer.hashCount = uint32_t(std::min<uint64_t>(UINT32_MAX, footer.hashCount + part.hashCount));
  }
  // Tested before the first write, so a wrong set of parts puts nothing in the sink.
  if (directory.size() != layout.buckets()) return makeError("segment parts do not cover it");
  footer.dataEnd = at;
  directory.push_back(at);
  if (Result<void> magic = sink.write(kSegmentMagic, sizeof kSegmentMagic); !magic) return magic;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (Result<void> appended = appendPart(i, sink); !appended) return appended;
  }
  return writeTables(sink, footer, trackIds, directory);
}

Result<SegmentView> SegmentView::open(std::span<const uint8_t> bytes, uint64_t settingsDigest) {
  SegmentView view;
  view.bytes_ = bytes;
  const auto damaged = [](const char* what) {
    return makeError(std::string("damaged index segment (") + what + ")");
  };
  // The size test must stay first: the magic comparison and the footer's position both depend on
  // it.
  if (bytes.size() < sizeof kSegmentMagic + kFooterBytes ||
      std::memcmp(bytes.data(), kSegmentMagic, sizeof kSegmentMagic) != 0 ||
      !decodeFooter(bytes.data() + bytes.size() - kFooterBytes, view.footer_)) {
    return damaged("not a complete segment file");
  }
  SegmentFooter& f = view.footer_;
  if (f.format != kSegmentFormat) {
    return makeError("index segment of another format (" + std::to_string(f.format) + ")");
  }
  if (f.settingsDigest != settingsDigest) {
    return makeError("index segment made with other fingerprint settings");
  }
  const uint64_t footerAt = bytes.size() - kFooterBytes;
  // directoryBits is checked only in the condition below, so it is capped here to keep the shift
  // defined.
  const uint64_t buckets = uint64_t(1) << std::min<uint32_t>(f.directoryBits, 63);
  if (f.directoryBits > uint32_t(kMaxDirectoryBits) || f.keyBits > 32 ||
      f.directoryBits > f.keyBits || f.dataEnd < sizeof kSegmentMagic ||
      f.trackTableOffset != f.dataEnd ||
      f.directoryOffset != f.trackTableOffset + uint64_t(f.trackCount) * 4 ||
      f.directoryOffset + (buckets + 1) * directoryEntryBytes(f.dataEnd) != footerAt) {
    return damaged("inconsistent layout");
  }
  // slotOf's binary search needs strictly ascending ids. trackId reads through the footer's
  // offsets, so this follows the layout check.
  for (uint32_t s = 1; s < f.trackCount; ++s) {
    if (view.trackId(s) <= view.trackId(s - 1)) return damaged("track table out of order");
  }
  return view;
}

uint32_t SegmentView::trackId(uint32_t slot) const {
  return get32(bytes_.data() + footer_.trackTableOffset + uint64_t(slot) * 4);
}

// Directory entries are checked here on use, not in open. bucket must be below the bucket count;
// an empty bucket gives begin equal to end.
bool SegmentView::bucketRange(uint64_t bucket, const uint8_t*& begin, const uint8_t*& end) const {
  const uint8_t* directory = bytes_.data() + footer_.directoryOffset;
  const bool narrow = directoryEntryBytes(footer_.dataEnd) == 4;
  const auto entry = [&](uint64_t i) {
    return narrow ? uint64_t(get32(directory + i * 4)) : get64(directory + i * 8);
  };
  const uint64_t first = entry(bucket);
  const uint64_t last = entry(bucket + 1);
  if (first > last || last > footer_.dataEnd || first < sizeof kSegmentMagic) return false;
  begin = bytes_.data() + first;
  end = bytes_.data() + last;
  return true;
}

// On success group points just past the key, at the group's count, and end is the bucket's end
// rather than the group's. An absent hash and damaged data both give false.
bool SegmentView::find(uint32_t hash, const uint8_t*& group, const uint8_t*& end) const {
  if (keyBitsOf(hash) > footer_.keyBits) return false;
  const uint8_t* at = nullptr;
  if (!bucketRange(bucketOf(hash, footer_), at, end)) return false;
  const uint64_t want = lowBits(hash, footer_);
  uint64_t low = 0;
  bool first = true;
  while (at < end) {
    uint64_t delta = 0;
    if (!readVarint(at, end, delta)) return false;
    low = first ? delta : low + delta;
    first = false;
    // Keys ascend within a bucket, so passing the wanted one means it is absent.
    if (low > want) return false;
    if (low == want) {
      group = at;
      return true;
    }
    // Without an output this steps over a block by its stored length, leaving its postings
    // undecoded.
    if (!decodeGroup(at, end, footer_.trackCount, nullptr)) return false;
  }
  return false;
}

SegmentView::Group SegmentView::group(uint32_t hash) const {
  Group g;
  if (!find(hash, g.at, g.end)) return {};
  const uint8_t* at = g.at;
  if (!readVarint(at, g.end, g.count)) return {};
  // A count-only group says so where a block's length would be.
  uint64_t bytes = 0;
  const uint8_t* lengthAt = at;
  // For a count of 1 the next varint is the slot, where 0 is a real value, hence the test on the
  // count.
  if (g.count > 1 && readVarint(lengthAt, g.end, bytes) && bytes == 0) g.countOnly = true;
  return g;
}

void SegmentView::read(const Group& g, std::vector<SlotPosting>& out) const {
  if (g.count == 0 || g.countOnly) return;
  const uint8_t* at = g.at;
  // The result is dropped: a damaged group appends nothing, so the caller sees it as having no
  // postings.
  decodeGroup(at, g.end, footer_.trackCount, &out);
}

void SegmentView::readSlots(const Group& g, std::span<const uint32_t> slots,
                            std::vector<SlotPosting>& out) const {
  if (g.count == 0 || g.countOnly || slots.empty()) return;
  const uint8_t* at = g.at;
  decodeGroupSlots(at, g.end, footer_.trackCount, slots, out);
}

bool SegmentView::slotOf(uint32_t trackId, uint32_t& slot) const {
  uint32_t low = 0, high = footer_.trackCount;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    // The parameter hides the method of the same name, so this-> is needed.
    if (this->trackId(mid) < trackId) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == footer_.trackCount || this->trackId(low) != trackId) return false;
  slot = low;
  return true;
}

void SegmentView::lookup(uint32_t hash, std::vector<SlotPosting>& out) const {
  read(group(hash), out);
}

// Binary search over bucket starts, so the result falls on a bucket boundary. With 1000 data bytes
// and fraction 0.5, buckets starting at 0, 400 and 700 past the magic give the third one's first
// hash.
uint64_t SegmentView::hashAtDataFraction(double fraction) const {
  const SegmentLayout l = layout();
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  const uint64_t target =
      sizeof kSegmentMagic +
      uint64_t(std::clamp(fraction, 0.0, 1.0) * double(footer_.dataEnd - sizeof kSegmentMagic));
  // The first bucket that starts at or after the target.
  uint64_t low = 0, high = l.buckets();
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    // A bucket with a damaged range counts as lying at or after the target, so the search still
    // ends.
    if (bucketRange(mid, begin, end) && uint64_t(begin - bytes_.data()) < target) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return l.firstHash(low);
}

SegmentView::Cursor::Cursor(const SegmentView& view, uint64_t fromHash)
    : view_(&view), from_(fromHash) {
  const SegmentLayout l = view.layout();
  // Compared in 64 bits before narrowing: a fromHash of 2^32 would otherwise become 0 and start
  // from the beginning. The starting bucket may hold hashes below fromHash, which next skips.
  bucket_ = fromHash >= l.firstHash(l.buckets()) ? l.buckets() : l.bucketOf(uint32_t(fromHash));
}

// Replaces the contents of postings, and sets countOnly to 0 unless the postings were left out.
// False means the end or damage alike.
bool SegmentView::Cursor::next(uint32_t& hash, std::vector<SlotPosting>& postings,
                               uint64_t& countOnly) {
  const SegmentView& v = *view_;
  const uint64_t buckets = uint64_t(1) << v.footer_.directoryBits;
  for (;;) {
    if (started_ && at_ < end_) {
      uint64_t delta = 0;
      if (!readVarint(at_, end_, delta)) return false;
      previous_ += delta;
      // bucket_ is already one past the open bucket. With widths 24 and 16, bucket_ 0x1235 and
      // previous_ 0x56 give 0x123456.
      hash = uint32_t(((bucket_ - 1) << (v.footer_.keyBits - v.footer_.directoryBits)) | previous_);
      if (hash < from_) {
        if (!decodeGroup(at_, end_, v.footer_.trackCount, nullptr)) return false;
        continue;
      }
      postings.clear();
      GroupHead head;
      if (!decodeGroup(at_, end_, v.footer_.trackCount, &postings, &head)) return false;
      countOnly = head.countOnly ? head.count : 0;
      return true;
    }
    if (bucket_ >= buckets) return false;
    if (!v.bucketRange(bucket_, at_, end_)) return false;
    ++bucket_;
    // Starting from 0 lets the bucket's first key, stored whole, be added like a delta. An empty
    // bucket just sends the loop on to the next.
    previous_ = 0;
    started_ = true;
  }
}

}  // namespace kavlo::recognition::index
