// The streaming music recogniser as the recognition helper sees it.
//
// The capture thread hands every microphone buffer to matchStreamingBuffer unchanged; the session
// copies it into storage it allocated up front and returns at once (it never blocks the capture
// thread and never allocates on it). The session analyses the audio on its own worker thread and
// calls its delegate from that thread: didFindMatch when the audio matches a catalog track,
// didNotFindMatch from time to time when it does not. The session's timing follows the audio it
// has been given (its sample count), not the wall clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::recognition {

// One captured buffer: float32 samples, interleaved when there is more than one channel.
// The memory belongs to the caller and is valid only during the call.
struct AudioBufferView {
  const float* samples = nullptr;
  uint32_t frameCount = 0;
  uint32_t channelCount = 0;
  double sampleRate = 0;
};

// When a buffer was captured.
struct AudioTimeStamp {
  bool sampleTimeValid = false;
  int64_t sampleTime = 0;  // frames since capture started
  bool hostTimeValid = false;
  double hostTimeSeconds = 0;  // CLOCK_MONOTONIC seconds
};

// One matched catalog track. Absent texts are empty optionals.
struct MatchedMediaItem {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> artist;
  std::optional<std::string> appleMusicID;
  std::optional<std::string> shazamID;
  std::optional<std::string> webURL;  // absolute text form
  std::vector<std::string> genres;
  double matchOffset = 0;                  // reference seconds at the start of the query audio
  double predictedCurrentMatchOffset = 0;  // reference seconds at the newest audio
  float frequencySkew = 0;                 // query frequency / reference frequency - 1
  std::optional<float> confidence;         // in [0, 1] where the recogniser supplies one
};

struct Match {
  std::vector<MatchedMediaItem> mediaItems;  // best first
};

// Receives the session's results, on the session's worker thread, one call at a time.
class SessionDelegate {
 public:
  virtual ~SessionDelegate() = default;
  virtual void didFindMatch(const Match& match) = 0;
  // errorDescription: a readable reason when the session cannot recognise at all (for example a
  // missing catalog); empty when the audio simply matched nothing.
  virtual void didNotFindMatch(const std::optional<std::string>& errorDescription) = 0;
};

class StreamingSession {
 public:
  virtual ~StreamingSession() = default;
  // Called on the capture thread; copies the samples and returns without blocking.
  virtual void matchStreamingBuffer(const AudioBufferView& buffer, const AudioTimeStamp& time) = 0;
};

}  // namespace kavlo::recognition
