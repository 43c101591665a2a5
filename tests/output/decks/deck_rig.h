// A deck on fakes for the deck tests: virtual host clock, fake layers and players, and a sink that
// keeps every event.
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/decks/video_deck.h"
#include "tests/output/fakes/fake_media.h"
#include "tests/output/fakes/fake_platform.h"

namespace kavlo::output::testing {

class RecordingEventSink : public EventSink {
 public:
  void emit(const nlohmann::json& event) override { events.push_back(event); }
  std::vector<nlohmann::json> events;
};

// The deck is built from the four fakes, and members are initialised in declaration order and
// destroyed in reverse. The fakes must therefore stay above the deck, and the clock above the
// layer factory that takes it.
struct DeckRig {
  explicit DeckRig(bool frameProbe = false, std::string key = "A")
      : deck(std::make_unique<VideoDeck>(std::move(key), media, layers, clock, sink, frameProbe)) {}

  FakePlayer& player() { return *media.players.at(0); }
  FakePlayerItem& item() { return *player().fakeItem(); }
  // Dereferences the deck's output, so it needs frameProbe true and a configured clip; otherwise
  // videoOutput() is null.
  FakeVideoOutput& output() { return static_cast<FakeVideoOutput&>(*deck->videoOutput()); }
  void configure(const LayerSpec& clip) { deck->configure(clip, std::nullopt, nullptr); }

  FakeHostClock clock;
  FakeLayerFactory layers{clock};
  FakeMediaFactory media;
  RecordingEventSink sink;
  std::unique_ptr<VideoDeck> deck;
};

// The default range of 0 to 30 equals what layerSpec yields for a bare path.
inline LayerSpec specFor(std::string path, double start = 0, double end = 30) {
  LayerSpec clip;
  clip.path = std::move(path);
  clip.startSeconds = start;
  clip.endSeconds = end;
  return clip;
}

}  // namespace kavlo::output::testing
