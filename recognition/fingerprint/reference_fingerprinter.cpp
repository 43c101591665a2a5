/*
 * Runs each chunk through mono conversion, spectrogram and peak picker, gathering the track's
 * peaks until finish() hands them over.
 */
#include "recognition/fingerprint/reference_fingerprinter.h"

namespace kavlo::recognition {

ReferenceFingerprinter::ReferenceFingerprinter(const FingerprintConfig& config)
    : config_(config),
      converter_(config.sampleRate),
      spectrogram_(config),
      peakPicker_(config, config.referencePeaksPerBand) {}

bool ReferenceFingerprinter::feed(const float* interleaved, size_t frameCount,
                                  uint32_t channelCount, double sampleRate) {
  if (sampleRate_ == 0) sampleRate_ = sampleRate;
  if (!converter_.convert(interleaved, frameCount, channelCount, sampleRate_, mono_)) return false;
  // Counts input frames, not converted samples, as seconds() divides by the input rate: 88200 at
  // 44100 Hz give 2.
  frames_ += int64_t(frameCount);
  analyse();
  return true;
}

void ReferenceFingerprinter::analyse() {
  spectrogram_.push(mono_.data(), mono_.size(),
                    [this](const float* db, int bins) { peakPicker_.addFrame(db, bins, peaks_); });
  mono_.clear();
}

PeakList ReferenceFingerprinter::finish() {
  // Stages flush in chain order: the converter's last samples may complete frames the picker needs
  // before closing its tiles.
  converter_.flush(mono_);
  analyse();
  peakPicker_.flush(peaks_);
  return std::move(peaks_);
}

}  // namespace kavlo::recognition
