/*
 * Converts the footer to and from its fixed 64 bytes, digests settings, sizes directories and
 * codes varints. The functions share no state, but each encoder and its decoder must keep the same
 * offsets and bit positions.
 */
#include "recognition/index/segment_format.h"

#include <cstring>

#include "recognition/index/little_endian.h"

namespace kavlo::recognition::index {

void encodeFooter(const SegmentFooter& f, uint8_t out[kFooterBytes]) {
  std::memset(out, 0, kFooterBytes);
  std::memcpy(out, kFooterMagic, 8);
  put32(out + 8, f.format);
  // Two widths share one field: directoryBits 20 and keyBits 30 give 20 + 30 * 256 = 7700.
  put32(out + 12, (f.directoryBits & 0xff) | (f.keyBits & 0xff) << 8);
  put64(out + 16, f.settingsDigest);
  put64(out + 24, f.postingCount);
  put32(out + 32, f.trackCount);
  put32(out + 36, f.hashCount);
  put64(out + 40, f.dataEnd);
  put64(out + 48, f.trackTableOffset);
  put64(out + 56, f.directoryOffset);
}

// Checks the magic alone, leaving f untouched on a mismatch; format, digest and offsets are for
// the caller to judge.
bool decodeFooter(const uint8_t in[kFooterBytes], SegmentFooter& f) {
  if (std::memcmp(in, kFooterMagic, 8) != 0) return false;
  f.format = get32(in + 8);
  const uint32_t bits = get32(in + 12);
  f.directoryBits = bits & 0xff;
  f.keyBits = bits >> 8;
  f.settingsDigest = get64(in + 16);
  f.postingCount = get64(in + 24);
  f.trackCount = get32(in + 32);
  f.hashCount = get32(in + 36);
  f.dataEnd = get64(in + 40);
  f.trackTableOffset = get64(in + 48);
  f.directoryOffset = get64(in + 56);
  return true;
}

uint64_t settingsDigest(const std::string& key) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Rounds up to a power of two: 1000 hashes give 8 bits, as 128 * 4 is too few and 256 * 4 is
// enough.
uint32_t directoryBitsFor(uint64_t distinctHashes) {
  uint32_t bits = 0;
  while (bits < uint32_t(kMaxDirectoryBits) && (uint64_t(1) << bits) * 4 < distinctHashes) ++bits;
  return bits;
}

void appendVarint(std::string& out, uint64_t value) {
  // Low seven bits go first: 300 becomes 0xac, 0x02.
  while (value >= 0x80) {
    out.push_back(char(uint8_t(value) | 0x80));
    value >>= 7;
  }
  out.push_back(char(value));
}

bool readVarint(const uint8_t*& at, const uint8_t* end, uint64_t& value) {
  uint64_t v = 0;
  // Works on a copy, so a failed read moves neither at nor value.
  const uint8_t* p = at;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= end) return false;
    const uint8_t byte = *p++;
    v |= uint64_t(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      value = v;
      at = p;
      return true;
    }
  }
  return false;
}

}  // namespace kavlo::recognition::index
