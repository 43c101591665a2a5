// What a guided-pairs target is probed with, beyond what the triplet votes measured.
#pragma once

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/guided_pairs.h"

namespace kavlo::recognition {

// The speed a target's pairs are probed at: its measured speed where that is a speed change or a
// tempo change within the speed range, else the speed its frequency offset gives (a speed change).
//
// A triplet's own speed is clamped to the speed range, so a speed at the range's edge is one the
// hits did not measure (chance triplets, whose time ratios say nothing, pile up there). A speed
// that differs from its frequency offset's by more than the range is neither time and pitch
// changed together nor time alone. Taken as a tempo, either lines up unrelated music stretched
// beyond anything played.
double probedSpeed(const ProbeTarget& target, const FingerprintConfig& config);

}  // namespace kavlo::recognition
