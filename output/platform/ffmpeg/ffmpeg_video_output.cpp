/*
 * Answers frame probes from the session of the item the output is attached to. Each probe locks
 * the weak item reference, which keeps the item alive for the call, and refreshes its session.
 * Without an item or session the answer is an invalid time, false or an empty frame.
 */
#include "output/platform/ffmpeg/ffmpeg_video_output.h"

#include <cmath>

#include "output/platform/ffmpeg/ffmpeg_player_item.h"

namespace kavlo::output::ffmpeg {

bool FfmpegVideoOutput::isAttachedTo(const FfmpegPlayerItem* item) const {
  return item_.lock().get() == item;
}

double FfmpegVideoOutput::itemTimeForHostTime(double hostTime) {
  auto item = item_.lock();
  PlaybackSession* session = item ? item->session() : nullptr;
  if (session == nullptr) return kInvalidTime;
  return session->itemTimeForHost(hostTime);
}

bool FfmpegVideoOutput::hasNewFrameForItemTime(double itemTime) {
  if (!std::isfinite(itemTime)) return false;
  auto item = item_.lock();
  PlaybackSession* session = item ? item->session() : nullptr;
  if (session == nullptr) return false;
  const DecodedFrame* due = session->frameDueAt(itemTime);
  // Compared by serial, so another time that falls on the same picture is not new. Asking changes
  // nothing; only copyFrameForItemTime() moves the remembered serial.
  return due != nullptr && due->frame->serial != lastHandedSerial_;
}

ProbedFrame FfmpegVideoOutput::copyFrameForItemTime(double itemTime) {
  if (!std::isfinite(itemTime)) return {};
  auto item = item_.lock();
  PlaybackSession* session = item ? item->session() : nullptr;
  if (session == nullptr) return {};
  const DecodedFrame* due = session->frameDueAt(itemTime);
  if (due == nullptr) return {};
  lastHandedSerial_ = due->frame->serial;
  return {due->frame, due->ptsSeconds};
}

}  // namespace kavlo::output::ffmpeg
