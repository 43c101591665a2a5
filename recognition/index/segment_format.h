// The layout of one index segment file: an immutable, sorted posting file that a reader maps
// and queries in place. All numbers little-endian.
//
//   "KVIDXSEG"                      8 bytes
//   data                            hash groups, bucket after bucket
//   track table                     uint32 catalog track id per slot, ascending
//   directory                       per bucket + 1: where its groups start (file offset), as
//                                   uint32 when the data ends within 4 GiB, else uint64
//   footer                          64 bytes, ending the file (SegmentFooter)
//
// Groups are filed under their hash, below 2^keyBits (the footer's: the width of the largest
// hash filed). A bucket holds the hashes that share their top directoryBits of those bits, in
// ascending order; the hasher's hashes fill a dense range, so a bucket's hashes lie close
// together. A group is: varint low-bits delta from the previous hash of the bucket (the first:
// its low bits), then its postings as posting_codec.h encodes them. A merge keeps only the count
// of a hash filed so often that every query skips it (a count-only group): the count still
// weighs the hash, and the postings no lookup would read take no space.
//
// The footer carries the format number and a digest of the settings the postings were made
// under, so that a reader never takes another build's or another configuration's postings for
// its own. A file is written whole under a scratch name and renamed into place, so a named
// segment is complete; the footer's magic and file size catch one that is not.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kavlo::recognition::index {

constexpr char kSegmentMagic[8] = {'K', 'V', 'I', 'D', 'X', 'S', 'E', 'G'};
constexpr char kFooterMagic[8] = {'K', 'V', 'I', 'D', 'X', 'E', 'N', 'D'};
// Format 3: count-only groups; 4: skip entries in large groups; 5: shorter group heads and
// directory entries; 6: groups filed by hash within its width, short heads without k.
constexpr uint32_t kSegmentFormat = 6;
constexpr size_t kFooterBytes = 64;
constexpr int kMaxDirectoryBits = 22;

struct SegmentFooter {
  uint32_t format = kSegmentFormat;
  uint32_t directoryBits = 0;  // at most keyBits; stored with keyBits in one uint32
  uint32_t keyBits = 0;        // every hash filed is below 2^keyBits
  uint64_t settingsDigest = 0;
  uint64_t postingCount = 0;
  uint32_t trackCount = 0;
  uint32_t hashCount = 0;  // distinct hashes (saturates)
  uint64_t dataEnd = 0;
  uint64_t trackTableOffset = 0;
  uint64_t directoryOffset = 0;
};

void encodeFooter(const SegmentFooter& footer, uint8_t out[kFooterBytes]);
// False when the bytes are no footer of this format family.
bool decodeFooter(const uint8_t in[kFooterBytes], SegmentFooter& footer);

// The width of a hash: the fewest bits that hold it.
inline uint32_t keyBitsOf(uint32_t hash) {
  return 32 - uint32_t(std::countl_zero(hash));
}

// The bytes of one directory entry in a segment whose data ends at dataEnd.
inline uint64_t directoryEntryBytes(uint64_t dataEnd) {
  return dataEnd <= UINT32_MAX ? 4 : 8;
}

// A 64-bit digest of a settings text (FNV-1a).
uint64_t settingsDigest(const std::string& settingsKey);

// Directory bits for a segment of about this many distinct hashes: about four groups a bucket.
uint32_t directoryBitsFor(uint64_t distinctHashes);

// LEB128 varints.
void appendVarint(std::string& out, uint64_t value);
// Reads a varint from [at, end); false (at unchanged) when it runs past end or over 64 bits.
bool readVarint(const uint8_t*& at, const uint8_t* end, uint64_t& value);

}  // namespace kavlo::recognition::index
