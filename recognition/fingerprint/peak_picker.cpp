/*
 * Turns a stream of dB spectrum frames into a sparse list of peaks, one tile of tileFrames at a
 * time. addFrame stores each frame with its local frequency maxima and picks a tile once
 * peakTimeRadius further frames have come; flush picks what is left when the signal ends. Within a
 * tile, isPeak finds the local maxima, interpolate refines their position and
 * appendStrongestPerBand applies the quota of each frequency band. Frames must come in order,
 * since their index is simply the running count.
 */
#include "recognition/fingerprint/peak_picker.h"

#include <algorithm>
#include <cmath>

namespace kavlo::recognition {

PeakPicker::PeakPicker(const FingerprintConfig& config, int peaksPerBand)
    : config_(config), peaksPerBand_(peaksPerBand) {
  const int binCount = config.fftSize / 2 + 1;
  const double binHz = double(config.sampleRate) / config.fftSize;
  lowBin_ = std::max(1, int(std::ceil(config.minFrequencyHz / binHz)));
  highBin_ = std::min(binCount - 2, int(std::floor(config.maxFrequencyHz / binHz)));
  maxLogBin_ = config.binsPerOctave * std::log2(config.maxFrequencyHz / config.minFrequencyHz);
  // A tile is picked peakTimeRadius frames after its end and looks as far back before its start,
  // so the ring must hold both margins: a tile of 32 with a radius of 5 needs 42 frames, and the
  // ring has 46.
  const size_t ringSize = size_t(config.tileFrames + 2 * config.peakTimeRadius + 4);
  frames_.assign(ringSize, std::vector<float>(size_t(binCount), -200.0f));
  frequencyMax_.assign(ringSize, std::vector<float>(size_t(binCount), -200.0f));
}

double PeakPicker::logBinOfSpectrumBin(double bin) const {
  // The lower bound keeps the logarithm finite at bin 0.
  const double hz = std::max(bin, 1e-3) * config_.sampleRate / config_.fftSize;
  return config_.binsPerOctave * std::log2(hz / config_.minFrequencyHz);
}

double PeakPicker::spectrumBinOfLogBin(double logBin) const {
  const double hz = config_.minFrequencyHz * std::exp2(logBin / config_.binsPerOctave);
  return hz * config_.fftSize / config_.sampleRate;
}

void PeakPicker::addFrame(const float* decibels, int binCount, PeakList& out) {
  const size_t slot = size_t(frameCount_ % int64_t(frames_.size()));
  std::vector<float>& stored = frames_[slot];
  const int count = std::min<int>(binCount, int(stored.size()));
  std::copy(decibels, decibels + count, stored.begin());
  std::vector<float>& maxima = frequencyMax_[slot];
  const int radius = config_.peakFrequencyRadius;
  for (int bin = lowBin_; bin <= highBin_; ++bin) {
    const int from = std::max(0, bin - radius);
    const int to = std::min(count - 1, bin + radius);
    // Storing the maximum over the neighbouring bins once per frame lets isPeak compare a single
    // value per frame instead of a whole block of bins.
    maxima[size_t(bin)] = *std::max_element(stored.begin() + from, stored.begin() + to + 1);
  }
  ++frameCount_;
  const int64_t tileEnd = nextTileStart_ + config_.tileFrames;
  // With a tile of 32 and a radius of 5, the first tile is picked at 37 frames, when its last
  // frame, 31, has all its later neighbours up to 36.
  if (frameCount_ >= tileEnd + config_.peakTimeRadius) {
    pickTile(nextTileStart_, tileEnd, out);
    nextTileStart_ = tileEnd;
  }
}

void PeakPicker::flush(PeakList& out) {
  // More than one tile may be waiting: after 36 frames in the same example, 0 to 31 and then the
  // short tile 32 to 35. A short tile still gets the full quota per band.
  while (nextTileStart_ < frameCount_) {
    const int64_t tileEnd = std::min<int64_t>(nextTileStart_ + config_.tileFrames, frameCount_);
    pickTile(nextTileStart_, tileEnd, out);
    nextTileStart_ = tileEnd;
  }
}

bool PeakPicker::isPeak(int64_t f, int bin, float value) const {
  const std::vector<float>& row = frame(f);
  // A tie with the bin just below loses, so a run of equal adjacent bins yields at most its lowest
  // one.
  if (value < frequencyMax(f)[size_t(bin)] || value <= row[size_t(bin - 1)]) return false;
  const int64_t oldest = std::max<int64_t>(0, frameCount_ - int64_t(frames_.size()));
  const int64_t from = std::max(oldest, f - config_.peakTimeRadius);
  const int64_t to = std::min(frameCount_ - 1, f + config_.peakTimeRadius);
  for (int64_t g = from; g <= to; ++g) {
    if (g == f) continue;
    const float other = frequencyMax(g)[size_t(bin)];
    // Of equal values in neighbouring frames the earlier wins, so a steady tone does not give a
    // peak in every frame.
    if (other > value || (g < f && other == value)) return false;
  }
  return true;
}

// Parabolic interpolation of the peak's position in frequency and time.
Peak PeakPicker::interpolate(int64_t f, int bin) const {
  const std::vector<float>& row = frame(f);
  const float value = row[size_t(bin)];
  const float binOffset = parabolicOffset(row[size_t(bin - 1)], value, row[size_t(bin + 1)]);
  float frameOffset = 0;
  const int64_t oldest = std::max<int64_t>(0, frameCount_ - int64_t(frames_.size()));
  // Without both neighbouring frames, as at the start or end of the signal, the peak keeps its
  // whole frame index.
  if (f - 1 >= oldest && f + 1 < frameCount_) {
    frameOffset = parabolicOffset(frame(f - 1)[size_t(bin)], value, frame(f + 1)[size_t(bin)]);
  }
  return Peak{float(double(f) + frameOffset), float(logBinOfSpectrumBin(bin + binOffset)), value};
}

void PeakPicker::pickTile(int64_t tileStart, int64_t tileEnd, PeakList& out) {
  candidates_.clear();
  const double bandWidth = maxLogBin_ / config_.frequencyBands;
  for (int64_t f = tileStart; f < tileEnd; ++f) {
    const std::vector<float>& row = frame(f);
    for (int bin = lowBin_; bin <= highBin_; ++bin) {
      const float value = row[size_t(bin)];
      // The floor is tested first, which spares quiet bins the neighbourhood search.
      if (value < config_.peakFloorDb || !isPeak(f, bin, value)) continue;
      const Peak peak = interpolate(f, bin);
      const int band = std::clamp(int(peak.logBin / bandWidth), 0, config_.frequencyBands - 1);
      candidates_.push_back(BandedPeak{peak, band});
    }
  }
  appendStrongestPerBand(candidates_, peaksPerBand_, out);
}

float parabolicOffset(float a, float b, float c) {
  const float curvature = a - 2 * b + c;
  // A flat or upward-curving triple has no maximum to fit, and a curvature of 0 would divide by
  // zero.
  if (curvature >= 0) return 0.0f;
  // For -12, -10, -11 the curvature is -3 and the offset about 0.17, towards the stronger side.
  // The limit of half a step also keeps time-interpolated peaks of one tile from passing those of
  // the next.
  return std::clamp(0.5f * (a - c) / curvature, -0.5f, 0.5f);
}

void appendStrongestPerBand(std::vector<BandedPeak>& candidates, int perBand, PeakList& out) {
  // Strongest first within each band, then keep the quota of each band.
  std::sort(candidates.begin(), candidates.end(), [](const BandedPeak& a, const BandedPeak& b) {
    return a.band != b.band ? a.band < b.band : a.peak.strength > b.peak.strength;
  });
  // Peaks already in out stay untouched; only the part appended here is sorted below.
  const size_t firstNew = out.size();
  // Bands are clamped to 0 or more by the callers, so -1 makes the first candidate open a new
  // band.
  int band = -1;
  int kept = 0;
  for (const BandedPeak& c : candidates) {
    if (c.band != band) {
      band = c.band;
      kept = 0;
    }
    if (kept < perBand) {
      out.push_back(c.peak);
      ++kept;
    }
  }
  // The quota pass leaves the peaks grouped by band, while a PeakList must be in frame order.
  std::sort(out.begin() + std::ptrdiff_t(firstNew), out.end(),
            [](const Peak& a, const Peak& b) { return a.frame < b.frame; });
}

}  // namespace kavlo::recognition
