/*
 * Finds heads by walking one list kept in order of use: put() adds at the front, find() moves a
 * hit there, and eviction takes from the back. bytes_ follows each insertion and each erase().
 */
#include "output/platform/ffmpeg/loop_head_cache.h"

#include <sys/stat.h>

#include <cmath>

namespace kavlo::output::ffmpeg {

std::string fileIdentity(const std::string& path) {
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) return "";
  return path + '\n' + std::to_string(info.st_size) + '\n' + std::to_string(info.st_mtim.tv_sec) +
         '.' + std::to_string(info.st_mtim.tv_nsec);
}

std::list<LoopHeadCache::Entry>::iterator LoopHeadCache::locate(const std::string& file,
                                                                double target) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->file == file && std::fabs(it->target - target) < kTimeEpsilon) return it;
  }
  return entries_.end();
}

void LoopHeadCache::erase(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes;
  entries_.erase(it);
}

void LoopHeadCache::put(const std::string& file, double target, std::vector<DecodedFrame> frames) {
  if (file.empty() || frames.empty()) return;
  // The old head goes first, so a new one too large for the budget leaves nothing kept for this
  // place.
  if (auto it = locate(file, target); it != entries_.end()) erase(it);
  Entry entry{file, target, std::move(frames), 0};
  for (const DecodedFrame& frame : entry.frames) entry.bytes += frame.bytes;
  if (entry.bytes > maxBytes_) return;
  bytes_ += entry.bytes;
  entries_.push_front(std::move(entry));
  // The new head fits the budget by itself, so it is evicted here only when maxHeads_ is 0.
  while (!entries_.empty() && (bytes_ > maxBytes_ || entries_.size() > maxHeads_)) {
    erase(std::prev(entries_.end()));
  }
}

std::vector<DecodedFrame> LoopHeadCache::find(const std::string& file, double target) {
  auto it = locate(file, target);
  if (it == entries_.end()) return {};
  // Relinks the node without copying its frames.
  entries_.splice(entries_.begin(), entries_, it);
  return entries_.front().frames;
}

}  // namespace kavlo::output::ffmpeg
