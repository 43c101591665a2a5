/*
 * Ownership moves through the list: take() unlinks the decoder it hands out and park() links one
 * in, so no two workers share one.
 */
#include "output/platform/ffmpeg/decoder_shelf.h"

namespace kavlo::output::ffmpeg {

std::unique_ptr<VideoDecoder> DecoderShelf::take(const AVStream* stream, int threads,
                                                 const FramePool* pool) {
  std::lock_guard lock(mutex_);
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (!(*it)->decodesLikeNew(stream, threads, pool)) continue;
    // Moved out first, because erase() destroys the list node.
    std::unique_ptr<VideoDecoder> decoder = std::move(*it);
    parked_.erase(it);
    return decoder;
  }
  return nullptr;
}

void DecoderShelf::park(std::unique_ptr<VideoDecoder> decoder) {
  if (decoder == nullptr || maxDecoders_ == 0) return;
  // Reset before locking, while only this call owns the decoder, so other workers don't wait.
  decoder->flush();
  decoder->setSkipUnreferenced(false);
  // Declared before the lock, so destroyed after it unlocks.
  std::unique_ptr<VideoDecoder> closed;  // closed outside the lock
  std::lock_guard lock(mutex_);
  parked_.push_front(std::move(decoder));
  // One added, so at most one over: with a limit of 2, a third drops the back.
  if (parked_.size() > maxDecoders_) {
    closed = std::move(parked_.back());
    parked_.pop_back();
  }
}

size_t DecoderShelf::parked() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

}  // namespace kavlo::output::ffmpeg
