// The index files' byte order: every number is stored little-endian, byte by byte, so a file
// reads the same on any machine and at any alignment.
#pragma once

#include <cstdint>
#include <string>

namespace kavlo::recognition::index {

inline uint32_t get32(const uint8_t* at) {
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= uint32_t(at[b]) << (8 * b);
  return v;
}
inline uint64_t get64(const uint8_t* at) {
  uint64_t v = 0;
  for (int b = 0; b < 8; ++b) v |= uint64_t(at[b]) << (8 * b);
  return v;
}
inline void put32(uint8_t* at, uint32_t v) {
  for (int b = 0; b < 4; ++b) at[b] = uint8_t(v >> (8 * b));
}
inline void put64(uint8_t* at, uint64_t v) {
  for (int b = 0; b < 8; ++b) at[b] = uint8_t(v >> (8 * b));
}
inline void append32(std::string& out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(char(uint8_t(v >> (8 * b))));
}
inline void append64(std::string& out, uint64_t v) {
  for (int b = 0; b < 8; ++b) out.push_back(char(uint8_t(v >> (8 * b))));
}

}  // namespace kavlo::recognition::index
