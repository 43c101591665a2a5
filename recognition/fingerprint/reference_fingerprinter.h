// The analysis a catalog track goes through: the same steps as a query (mono conversion,
// spectrum, peaks) with the reference peak quota. Feed the decoded audio in any chunks, then take
// the peaks. Used by the catalog tool, one instance per file, on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "recognition/dsp/mono_converter.h"
#include "recognition/dsp/short_time_fourier.h"
#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/peak.h"
#include "recognition/fingerprint/peak_picker.h"

namespace kavlo::recognition {

class ReferenceFingerprinter {
 public:
  explicit ReferenceFingerprinter(const FingerprintConfig& config);

  // Returns false when the audio format cannot be converted (the first chunk fixes it).
  bool feed(const float* interleaved, size_t frameCount, uint32_t channelCount, double sampleRate);
  // Ends the audio and returns every peak, sorted by frame.
  PeakList finish();
  double seconds() const { return sampleRate_ > 0 ? double(frames_) / sampleRate_ : 0; }

 private:
  void analyse();
  FingerprintConfig config_;
  MonoConverter converter_;
  Spectrogram spectrogram_;
  PeakPicker peakPicker_;
  std::vector<float> mono_;
  PeakList peaks_;
  double sampleRate_ = 0;
  int64_t frames_ = 0;
};

}  // namespace kavlo::recognition
