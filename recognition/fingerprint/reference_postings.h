// The postings a reference track files: one per distinctive landmark triplet (hashes the track
// repeats too often are left out), its value packing what the hash leaves out: the anchor's frame,
// its log frequency within the hash's band and the anchor-to-far-target time (LandmarkHasher
// holds the layout and its unpacking). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/peak.h"
#include "recognition/fingerprint/posting.h"

namespace kavlo::recognition {

// Appends the postings of one track's peaks to out (cleared first), in landmark order.
void referencePostings(const PeakList& peaks, const FingerprintConfig& config,
                       std::vector<Posting>& out);

// With FingerprintConfig::guidedPairs a track files both kinds: its pair postings under the pair
// hashes and its triplet postings under the triplet hashes moved up by tripletHashBase, so that
// the two never share a hash. The settings of either kind alone:
FingerprintConfig pairSettings(const FingerprintConfig& config);
FingerprintConfig tripletSettings(const FingerprintConfig& config);
uint32_t tripletHashBase(const FingerprintConfig& config);

// The kinds of hashes a catalog's index files: pairs alone, or pairs and triplets (guided pairs,
// FingerprintConfig::guidedPairs). A catalog records its kind; readers and writers follow it.
enum class Hashing { kPairs, kGuided };
inline constexpr Hashing kDefaultHashing =
    kGuidedPairsByDefault ? Hashing::kGuided : Hashing::kPairs;
// "pairs" or "guided", as the catalog records it and the catalog tool's --hashing names it.
const char* hashingName(Hashing hashing);
std::optional<Hashing> parseHashing(std::string_view name);
Hashing hashingOf(const FingerprintConfig& config);
FingerprintConfig withHashing(FingerprintConfig config, Hashing hashing);
// The kind a settings key (postingSettingsKey) names: an index made before catalogs recorded
// their kind is read by its key.
Hashing hashingOfSettingsKey(std::string_view key);

// The most postings of one hash that a query looks up in a catalog of catalogPostings postings:
// the hit collection skips a hash filed more often (FingerprintConfig::stopListFactor, over the
// mean of the hash's own kind). So an index may leave such a hash's postings out and keep its
// count. UINT64_MAX when the stop list is off.
class StopListBar {
 public:
  StopListBar(const FingerprintConfig& config, uint64_t catalogPostings);
  uint64_t operator()(uint32_t hash) const { return hash < tripletBase_ ? low_ : high_; }

 private:
  uint32_t tripletBase_ = UINT32_MAX;  // with guided pairs: where the triplet hashes start
  uint64_t low_ = UINT64_MAX;          // the bar below tripletBase_
  uint64_t high_ = UINT64_MAX;         // and from it on
};

// A text naming everything the postings depend on (analysis and hashing settings, the value
// layout, the hash scheme): an index made under another key cannot be read with this build.
std::string postingSettingsKey(const FingerprintConfig& config);

}  // namespace kavlo::recognition
