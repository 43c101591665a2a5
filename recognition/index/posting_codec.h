// The encoding of one group of postings (those filed under one hash), after its key:
//
//   varint count
//   count 1:  varint slot, varint value
//   else:     varint block bytes, then the block: its head, skip entries and a bit stream.
//             The head's first byte is w (the place of the highest bit that varies among the
//             values, plus one) | 0x40 when every bit below w varies | 0x80 when no bit above w
//             is set in the values (a short head). A long head goes on with one byte k and
//             varint the bits common to every value above w (value >> w); a short one has k
//             from the count and the segment's track count T alone (the largest k <= 24 with
//             count << (k + 1) <= T). When some bit below w does not vary, the 0x40 is clear
//             and two varints follow: the mask of the bits that vary and the common bits below
//             w. The bit stream holds for each posting (sorted by slot, then
//             value) its slot delta (the first: its slot) Rice-coded with parameter k (a delta of
//             32 << k or more is 32 one bits and the delta in 32 bits) and the varying bits of its
//             value, least significant first. A group of more than kSkipEvery postings has skip
//             entries between the head and the bit stream: for each posting i = kSkipEvery * j
//             (j >= 1), uint32 the slot of posting i - 1 and uint32 the bit position in the
//             stream where posting i starts, so that a reader after some slots starts near them.
//   count-only (count 2 or more): varint 0 in place of the block bytes; the postings were left
//             out (see segment_format.h).
//
// The hasher's values share many bits within a group (the anchor frequency is close to the
// hash's own, a track's frames have the same top bits), so most postings take three bytes or
// less. Decoding never reads outside [at, end).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "recognition/index/segment.h"

namespace kavlo::recognition::index {

constexpr uint64_t kSkipEvery = 64;

// Appends the group (postings sorted by slot, then value; not empty) of a segment of trackCount
// slots.
void encodeGroup(std::span<const SlotPosting> postings, uint32_t trackCount, std::string& out);

// Appends a count-only group of count (at least 2) postings.
void encodeCountOnly(uint64_t count, std::string& out);

// What decodeGroup found: the group's count and whether its postings were left out.
struct GroupHead {
  uint64_t count = 0;
  bool countOnly = false;
};

// Reads a group at at, moving at past it. Appends its postings to out unless out is null (then
// it only skips them). False on damage (out then holds nothing of the group).
bool decodeGroup(const uint8_t*& at, const uint8_t* end, uint32_t trackCount,
                 std::vector<SlotPosting>* out, GroupHead* head = nullptr);

// As decodeGroup with out set, but appends only the postings of the given slots (ascending),
// passing over the others' values undecoded and stopping past the last slot wanted.
bool decodeGroupSlots(const uint8_t*& at, const uint8_t* end, uint32_t trackCount,
                      std::span<const uint32_t> slots, std::vector<SlotPosting>& out);

}  // namespace kavlo::recognition::index
