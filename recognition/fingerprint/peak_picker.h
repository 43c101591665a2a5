// Third analysis step: spectral peaks with local quotas. A peak is a spectrum value that is the
// largest within +-peakTimeRadius frames and +-peakFrequencyRadius bins and above the floor.
// Rather than one global threshold, the spectrum is cut into tiles of tileFrames frames by
// frequencyBands log-equal bands, and each tile keeps only its strongest peaksPerBand peaks per
// band, so quiet passages and every register keep their share of landmarks.
//
// Frames are added one at a time; a tile's peaks are emitted, sorted by frame, once the frames
// they depend on have arrived (latency: one tile plus peakTimeRadius frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/peak.h"

namespace kavlo::recognition {

// A peak with the frequency band whose quota it counts against.
struct BandedPeak {
  Peak peak;
  int band = 0;
};

// Where a peak lies between its neighbours a and c (b is the peak's value), from the parabola
// through the three: -0.5..0.5 of a step, 0 where they are not curved downwards.
float parabolicOffset(float a, float b, float c);

// Appends to `out` the `perBand` strongest candidates of each band, in frame order. The
// candidates are reordered.
void appendStrongestPerBand(std::vector<BandedPeak>& candidates, int perBand, PeakList& out);

class PeakPicker {
 public:
  PeakPicker(const FingerprintConfig& config, int peaksPerBand);

  // Adds the next frame (fftSize/2+1 dB values) and appends the peaks it completes to out.
  void addFrame(const float* decibels, int binCount, PeakList& out);
  // End of the signal: appends the peaks of the unfinished tiles.
  void flush(PeakList& out);

  // Spectrum bin <-> log-frequency axis.
  double logBinOfSpectrumBin(double bin) const;
  double spectrumBinOfLogBin(double logBin) const;

 private:
  const std::vector<float>& frame(int64_t index) const {
    return frames_[size_t(index % int64_t(frames_.size()))];
  }
  const std::vector<float>& frequencyMax(int64_t index) const {
    return frequencyMax_[size_t(index % int64_t(frequencyMax_.size()))];
  }
  void pickTile(int64_t tileStart, int64_t tileEnd, PeakList& out);
  bool isPeak(int64_t f, int bin, float value) const;
  Peak interpolate(int64_t f, int bin) const;

  FingerprintConfig config_;
  int peaksPerBand_;
  int lowBin_ = 0;
  int highBin_ = 0;
  double maxLogBin_ = 0;
  std::vector<std::vector<float>> frames_;        // ring of recent frames
  std::vector<std::vector<float>> frequencyMax_;  // per frame: max over +-radius bins
  int64_t frameCount_ = 0;                        // frames added so far
  int64_t nextTileStart_ = 0;
  std::vector<BandedPeak> candidates_;
};

}  // namespace kavlo::recognition
