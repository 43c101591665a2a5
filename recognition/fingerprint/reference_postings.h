// The postings a reference track files: one per distinctive landmark (hashes the track repeats
// too often are left out), its value packing the anchor's frame and log-frequency bin. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/peak.h"
#include "recognition/fingerprint/posting.h"

namespace kavlo::recognition {

// Where a reference landmark's anchor lies, as a posting value holds it: half frames (21 bits,
// about 4.6 hours at the default hop) and quarter log bins (11 bits, 512 bins).
struct AnchorPlace {
  float frame = 0;
  float logBin = 0;
};
constexpr int kValueFrameBits = 21;
constexpr double kValueFrameScale = 2.0;
constexpr int kValueLogBinBits = 11;
constexpr double kValueLogBinScale = 4.0;

// False when the anchor lies beyond what a value holds (a track longer than the frame range);
// such postings are dropped.
bool packAnchor(const AnchorPlace& place, uint32_t& value);
AnchorPlace unpackAnchor(uint32_t value);

// Appends the postings of one track's peaks to out (cleared first), in landmark order.
void referencePostings(const PeakList& peaks, const FingerprintConfig& config,
                       std::vector<Posting>& out);

// A text naming everything the postings depend on (analysis and hashing settings, the value
// layout, the hash scheme): an index made under another key cannot be read with this build.
std::string postingSettingsKey(const FingerprintConfig& config);

}  // namespace kavlo::recognition
