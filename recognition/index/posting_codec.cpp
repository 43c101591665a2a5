#include "recognition/index/posting_codec.h"

#include <algorithm>
#include <bit>

#include "recognition/index/little_endian.h"
#include "recognition/index/segment_format.h"

namespace kavlo::recognition::index {
namespace {

constexpr uint32_t kEscapeOnes = 32;

// Skip entries of a group of count postings.
uint64_t skipEntries(uint64_t count) {
  return count > kSkipEvery ? (count - 1) / kSkipEvery : 0;
}

class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void put(uint64_t value, int bits) {
    for (int done = 0; done < bits;) {
      const int take = std::min(bits - done, 32);
      buffer_ |= ((value >> done) & ((uint64_t(1) << take) - 1)) << filled_;
      filled_ += take;
      done += take;
      while (filled_ >= 8) {
        out_.push_back(char(uint8_t(buffer_)));
        buffer_ >>= 8;
        filled_ -= 8;
      }
    }
  }
  uint64_t bitPosition() const { return uint64_t(out_.size()) * 8 + uint64_t(filled_); }
  void finish() {
    if (filled_ > 0) out_.push_back(char(uint8_t(buffer_)));
    buffer_ = 0;
    filled_ = 0;
  }

 private:
  std::string& out_;
  uint64_t buffer_ = 0;
  int filled_ = 0;
};

// Reads the bit stream a word at a time: up to 64 bits are held, the next one lowest.
class BitReader {
 public:
  BitReader(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}
  // bits <= 56.
  bool get(int bits, uint64_t& value) {
    if (available_ < bits) {
      refill();
      if (available_ < bits) return false;
    }
    value = buffer_ & ((uint64_t(1) << bits) - 1);
    buffer_ >>= bits;
    available_ -= bits;
    return true;
  }
  // Counts one bits up to the next zero bit (consumed too), at most limit of them; false when
  // the stream ends first. Returns limit when limit ones came before any zero (no zero read).
  bool ones(uint32_t limit, uint32_t& count) {
    count = 0;
    for (;;) {
      if (available_ == 0) {
        refill();
        if (available_ == 0) return false;
      }
      const int run = std::min(std::countr_one(buffer_), available_);
      const uint32_t wanted = limit - count;
      if (uint32_t(run) >= wanted) {
        drop(int(wanted));
        count = limit;
        return true;
      }
      count += uint32_t(run);
      if (run < available_) {
        drop(run + 1);  // the zero that ends the run
        return true;
      }
      drop(run);
    }
  }

 private:
  void drop(int bits) {
    buffer_ = bits >= 64 ? 0 : buffer_ >> bits;
    available_ -= bits;
  }
  void refill() {
    while (available_ <= 56 && at_ < end_) {
      buffer_ |= uint64_t(*at_++) << available_;
      available_ += 8;
    }
  }
  const uint8_t* at_;
  const uint8_t* end_;
  uint64_t buffer_ = 0;
  int available_ = 0;
};

struct Run {
  int shift;
  int width;
};

// The mask's runs of one bits, low to high.
int runsOf(uint32_t mask, Run runs[32]) {
  int count = 0;
  for (int bit = 0; bit < 32;) {
    if (!(mask >> bit & 1)) {
      ++bit;
      continue;
    }
    int width = 0;
    while (bit + width < 32 && (mask >> (bit + width) & 1)) ++width;
    runs[count++] = Run{bit, width};
    bit += width;
  }
  return count;
}

void putRice(BitWriter& w, uint64_t delta, int k) {
  const uint64_t q = delta >> k;
  if (q >= kEscapeOnes) {
    w.put((uint64_t(1) << kEscapeOnes) - 1, int(kEscapeOnes));
    w.put(delta, 32);
    return;
  }
  w.put((uint64_t(1) << q) - 1, int(q));  // q ones
  w.put(0, 1);
  w.put(delta, k);
}

bool getRice(BitReader& r, int k, uint64_t& delta) {
  uint32_t q = 0;
  if (!r.ones(kEscapeOnes, q)) return false;
  if (q == kEscapeOnes) return r.get(32, delta);
  uint64_t low = 0;
  if (!r.get(k, low)) return false;
  delta = (uint64_t(q) << k) | low;
  return true;
}

// The block's head: one byte with the width of the varying bits (the highest one's place + 1),
// whether every bit below it varies and whether the head is short; a short head ends there (no
// common bits above the width, k the default for the group's count), a long one has k and the
// common bits above the width. When not every bit below the width varies, the varying mask and
// the common bits below it follow.
constexpr uint8_t kAllLowBitsVary = 0x40;
constexpr uint8_t kShortHead = 0x80;
constexpr int kMaxRice = 24;

// The Rice parameter of count slot deltas spread over span slots.
int riceFor(uint64_t count, uint64_t span) {
  int k = 0;
  while (k < kMaxRice && (count << (k + 1)) <= span) ++k;
  return k;
}

void appendBlockHead(std::string& out, uint32_t common, uint32_t varying, int k, bool shortHead) {
  const int width = 32 - std::countl_zero(varying);
  const uint64_t low = (uint64_t(1) << width) - 1;
  const bool allLow = varying == low;
  out.push_back(
      char(uint8_t(width) | (allLow ? kAllLowBitsVary : 0) | (shortHead ? kShortHead : 0)));
  if (!shortHead) {
    out.push_back(char(k));
    appendVarint(out, uint64_t(common) >> width);
  }
  if (!allLow) {
    appendVarint(out, varying);
    appendVarint(out, common & low);
  }
}

struct BlockHead {
  uint32_t common = 0;
  uint32_t varying = 0;
  int k = 0;
};

bool readBlockHead(const uint8_t*& p, const uint8_t* end, uint64_t count, uint32_t trackCount,
                   BlockHead& head) {
  if (end - p < 1) return false;
  const uint8_t flags = *p++;
  const int width = flags & 0x3f;
  if (width > 32) return false;
  const uint64_t low = (uint64_t(1) << width) - 1;
  uint64_t high = 0;
  if (flags & kShortHead) {
    head.k = riceFor(count, trackCount);
  } else {
    if (end - p < 1) return false;
    head.k = *p++;
    if (!readVarint(p, end, high) || (width < 32 && high > (UINT32_MAX >> width)) ||
        (width == 32 && high != 0)) {
      return false;
    }
  }
  uint64_t varying = low, commonLow = 0;
  if (!(flags & kAllLowBitsVary) &&
      (!readVarint(p, end, varying) || !readVarint(p, end, commonLow) || varying > low ||
       commonLow > low || (varying & commonLow) != 0)) {
    return false;
  }
  head.common = uint32_t((high << width) | commonLow);
  head.varying = uint32_t(varying);
  return true;
}

}  // namespace

void encodeGroup(std::span<const SlotPosting> postings, uint32_t trackCount, std::string& out) {
  appendVarint(out, postings.size());
  if (postings.size() == 1) {
    appendVarint(out, postings[0].slot);
    appendVarint(out, postings[0].value);
    return;
  }
  uint32_t varying = 0;
  for (const SlotPosting& p : postings) varying |= p.value ^ postings[0].value;
  const uint32_t common = postings[0].value & ~varying;
  // Rice parameter from the mean slot delta: when no common bit lies above the varying ones, the
  // head is short and k follows from the count and the track table, else from the slots' span.
  const int width = 32 - std::countl_zero(varying);
  const bool shortHead = width == 32 || (common >> width) == 0;
  const int k = shortHead ? riceFor(postings.size(), trackCount)
                          : riceFor(postings.size(), postings.back().slot);
  Run runs[32];
  const int runCount = runsOf(varying, runs);
  std::string stream;
  std::string table;  // the skip entries (see the header)
  BitWriter bits(stream);
  uint32_t slot = 0;
  for (size_t i = 0; i < postings.size(); ++i) {
    if (i > 0 && i % kSkipEvery == 0) {
      append32(table, slot);
      append32(table, uint32_t(bits.bitPosition()));
    }
    putRice(bits, postings[i].slot - (i == 0 ? 0 : slot), k);
    slot = postings[i].slot;
    for (int r = 0; r < runCount; ++r) {
      bits.put(postings[i].value >> runs[r].shift, runs[r].width);
    }
  }
  bits.finish();
  std::string block;
  appendBlockHead(block, common, varying, k, shortHead);
  block += table;
  block += stream;
  appendVarint(out, block.size());
  out += block;
}

void encodeCountOnly(uint64_t count, std::string& out) {
  appendVarint(out, count);
  appendVarint(out, 0);
}

bool decodeGroup(const uint8_t*& at, const uint8_t* end, uint32_t trackCount,
                 std::vector<SlotPosting>* out, GroupHead* head) {
  uint64_t count = 0;
  if (!readVarint(at, end, count) || count == 0) return false;
  if (head) *head = GroupHead{count, false};
  if (count == 1) {
    uint64_t slot = 0, value = 0;
    if (!readVarint(at, end, slot) || !readVarint(at, end, value)) return false;
    if (slot >= trackCount || value > UINT32_MAX) return false;
    if (out) out->push_back(SlotPosting{uint32_t(slot), uint32_t(value)});
    return true;
  }
  uint64_t bytes = 0;
  if (!readVarint(at, end, bytes) || bytes > uint64_t(end - at)) return false;
  if (bytes == 0) {
    if (head) head->countOnly = true;
    return true;
  }
  const uint8_t* blockEnd = at + bytes;
  const uint8_t* p = at;
  at = blockEnd;
  if (!out) return true;
  BlockHead blockHead;
  if (!readBlockHead(p, blockEnd, count, trackCount, blockHead)) return false;
  const uint32_t common = blockHead.common, varying = blockHead.varying;
  const int k = blockHead.k;
  const uint64_t tableBytes = skipEntries(count) * 8;
  if (tableBytes > uint64_t(blockEnd - p)) return false;
  p += tableBytes;
  // Each posting takes at least one bit: a count beyond the block's bits is damage.
  if (k > kMaxRice || count > uint64_t(blockEnd - p) * 8) return false;
  Run runs[32];
  const int runCount = runsOf(varying, runs);
  BitReader bits(p, blockEnd);
  const size_t before = out->size();
  uint64_t slot = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t delta = 0;
    if (!getRice(bits, k, delta)) break;
    slot += delta;
    uint32_t value = common;
    bool ok = slot < trackCount;
    for (int r = 0; r < runCount && ok; ++r) {
      uint64_t part = 0;
      ok = bits.get(runs[r].width, part);
      value |= uint32_t(part) << runs[r].shift;
    }
    if (!ok) break;
    out->push_back(SlotPosting{uint32_t(slot), value});
  }
  if (out->size() - before == count) return true;
  out->resize(before);
  return false;
}

bool decodeGroupSlots(const uint8_t*& at, const uint8_t* end, uint32_t trackCount,
                      std::span<const uint32_t> slots, std::vector<SlotPosting>& out) {
  if (slots.empty()) return decodeGroup(at, end, trackCount, nullptr);
  const uint8_t* start = at;
  uint64_t count = 0;
  if (!readVarint(at, end, count) || count == 0) return false;
  if (count == 1) {
    at = start;
    const size_t before = out.size();
    if (!decodeGroup(at, end, trackCount, &out)) return false;
    if (!std::binary_search(slots.begin(), slots.end(), out.back().slot)) out.resize(before);
    return true;
  }
  uint64_t bytes = 0;
  if (!readVarint(at, end, bytes) || bytes > uint64_t(end - at)) return false;
  if (bytes == 0) return true;  // count only
  const uint8_t* blockEnd = at + bytes;
  const uint8_t* p = at;
  at = blockEnd;
  BlockHead blockHead;
  if (!readBlockHead(p, blockEnd, count, trackCount, blockHead)) return false;
  const uint32_t common = blockHead.common, varying = blockHead.varying;
  const int k = blockHead.k;
  const uint64_t entries = skipEntries(count);
  if (entries * 8 > uint64_t(blockEnd - p)) return false;
  const uint8_t* table = p;
  const uint8_t* stream = p + entries * 8;
  if (k > kMaxRice || count > uint64_t(blockEnd - stream) * 8) return false;
  Run runs[32];
  const int runCount = runsOf(varying, runs);
  const int width = std::popcount(varying);
  BitReader bits(stream, blockEnd);
  const size_t before = out.size();
  const uint32_t last = slots.back();
  const uint64_t lowMask = (uint64_t(1) << k) - 1;
  size_t next = 0;  // the first wanted slot not passed yet
  uint64_t slot = 0, i = 0;
  // Moves on to the last skip entry whose posting before it has a slot below target, when that
  // lies ahead: every posting passed over has a slot below target.
  const auto seek = [&](uint32_t target) {
    uint64_t low = 1, high = entries + 1;  // entries 1..entries; find the last below target
    while (low < high) {
      const uint64_t mid = low + (high - low) / 2;
      if (get32(table + (mid - 1) * 8) < target) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    const uint64_t entry = low - 1;
    if (entry == 0 || entry * kSkipEvery <= i) return true;
    const uint64_t bit = get32(table + (entry - 1) * 8 + 4);
    if (bit / 8 >= uint64_t(blockEnd - stream)) return false;
    bits = BitReader(stream + bit / 8, blockEnd);
    uint64_t discard = 0;
    if (!bits.get(int(bit % 8), discard)) return false;
    slot = get32(table + (entry - 1) * 8);
    i = entry * kSkipEvery;
    return true;
  };
  if (!seek(slots[0])) return false;
  for (; i < count;) {
    // A posting's slot delta, then its value's varying bits: k + width <= 56 bits read at once.
    uint32_t q = 0;
    uint64_t packed = 0, delta = 0;
    if (!bits.ones(kEscapeOnes, q)) break;
    if (q == kEscapeOnes) {
      if (!bits.get(32, delta) || !bits.get(width, packed)) break;
    } else {
      if (!bits.get(k + width, packed)) break;
      delta = (uint64_t(q) << k) | (packed & lowMask);
      packed >>= k;
    }
    ++i;
    slot += delta;
    if (slot >= trackCount) break;
    if (slot > last) return true;
    if (slot < slots[next]) continue;
    while (next < slots.size() && slots[next] < slot) ++next;
    if (slots[next] == slot) {
      uint32_t value = common;
      for (int r = 0; r < runCount; ++r) {
        value |= uint32_t(packed & ((uint64_t(1) << runs[r].width) - 1)) << runs[r].shift;
        packed >>= runs[r].width;
      }
      out.push_back(SlotPosting{uint32_t(slot), value});
    } else if (!seek(slots[next])) {
      break;
    }
  }
  if (i == count) return true;
  out.resize(before);  // damaged
  return false;
}

}  // namespace kavlo::recognition::index
