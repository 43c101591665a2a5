/*
 * Keeps a list of files in order of use, each with its newest distinct start times; noting a start
 * moves its file to the front, while looking one up leaves the order alone.
 */
#include "output/platform/ffmpeg/segment_starts.h"

#include <algorithm>
#include <cmath>

#include "output/platform/ffmpeg/decode_channel.h"

namespace kavlo::output::ffmpeg {

void SegmentStarts::note(const std::string& file, double start) {
  if (file.empty() || !std::isfinite(start) || start <= kTimeEpsilon || startsPerFile_ == 0) {
    return;
  }
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&file](const Entry& e) { return e.file == file; });
  if (it == entries_.end()) {
    entries_.push_front(Entry{file, {}});
    if (entries_.size() > files_) entries_.pop_back();
  } else {
    entries_.splice(entries_.begin(), entries_, it);
  }
  std::vector<double>& starts = entries_.front().starts;
  // A start within kTimeEpsilon of the new one gives way to it, so a repeat moves up instead of
  // taking a second place: {4, 9} becomes {9, 4} after 9 is noted.
  starts.erase(std::remove_if(starts.begin(), starts.end(),
                              [start](double s) { return std::fabs(s - start) < kTimeEpsilon; }),
               starts.end());
  starts.insert(starts.begin(), start);
  if (starts.size() > startsPerFile_) starts.resize(startsPerFile_);
}

std::vector<double> SegmentStarts::startsOf(const std::string& file) const {
  for (const Entry& entry : entries_) {
    if (entry.file == file) return entry.starts;
  }
  return {};
}

}  // namespace kavlo::output::ffmpeg
