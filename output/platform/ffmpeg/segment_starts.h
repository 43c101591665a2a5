// The segment starts the players used lately, per file: a later "prepare" of the same file has
// their first pictures decoded ahead, since a host tends to come back to a clip at the cue points
// it used before (and may prepare again a clip a deck is showing).
//
// Bound: the newest startsPerFile starts of a file, for the files used last (the least recently
// used file is forgotten first). The start of the file is never noted: it is always decoded
// ahead. Pure; main thread only.
#pragma once

#include <list>
#include <string>
#include <vector>

namespace kavlo::output::ffmpeg {

class SegmentStarts {
 public:
  explicit SegmentStarts(size_t startsPerFile = 2, size_t files = 16)
      : startsPerFile_(startsPerFile), files_(files) {}

  // A player of file (its fileIdentity; "" is ignored) went to start.
  void note(const std::string& file, double start);
  // The starts noted for file, the newest first.
  std::vector<double> startsOf(const std::string& file) const;

 private:
  struct Entry {
    std::string file;
    std::vector<double> starts;  // newest first
  };
  const size_t startsPerFile_;
  const size_t files_;
  std::list<Entry> entries_;  // the file used last first
};

}  // namespace kavlo::output::ffmpeg
