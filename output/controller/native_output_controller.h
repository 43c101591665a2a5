// The output helper's controller: owns deck A, deck B and the blackout layer from its construction,
// opens the output window when the application has finished launching, starts the command reader
// and the display-synchronised sampling, applies every command, and stops and releases the decks
// at termination.
//
// Everything here runs on the main thread except the command reader, which only parses lines and
// posts commands. Deferred work (settle callbacks, timer ticks, the reader's hand-off) holds the
// controller weakly and does nothing once it is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/common/event_sink.h"
#include "output/common/lifetime_anchor.h"
#include "output/controller/command_reader.h"
#include "output/controller/native_output_window.h"
#include "output/controller/process_switches.h"
#include "output/decks/asset_preparation.h"
#include "output/decks/layer_spec.h"
#include "output/decks/video_deck.h"
#include "output/platform/platform.h"
#include "output/platform/playback_factory.h"
#include "output/platform/standard_streams.h"

namespace kavlo::output {

// The animation key of every opacity fade.
inline constexpr const char* kOpacityAnimationKey = "kavlo-opacity";

// What the controller works with. Every pointer must be set and outlive the controller.
struct ControllerServices {
  Platform platform;
  MediaFactory* media = nullptr;
  std::shared_ptr<EventSink> events;   // the JSON line channel (shared with the reader thread)
  std::shared_ptr<LineInput> input;    // standard input (shared with the reader thread)
  std::vector<std::string> arguments;  // the whole command line, program name included
  ProcessSwitches switches;
};

class NativeOutputController : public ApplicationDelegate {
 public:
  // Creates deck A, then deck B, then the blackout layer.
  explicit NativeOutputController(ControllerServices services);
  ~NativeOutputController() override;
  NativeOutputController(const NativeOutputController&) = delete;
  NativeOutputController& operator=(const NativeOutputController&) = delete;

  // Launch: screen, window, layers, command reader, sampling, then "ready". Main thread, once.
  void applicationDidFinishLaunching() override;
  // Termination steps: sampling invalidated, decks stopped and released. Main thread, once.
  void applicationWillTerminate() override;

  // One command object, as the command reader hands it over. Main thread.
  void apply(const nlohmann::json& command);
  // The display link's action: samples deck A, then deck B, at the link's target timestamp.
  void sampleDisplayFrame(const DisplayLink& link);
  // The display link when there is a window, else the 1/60 s fallback timer; and the 3 s
  // statistics timer. Main thread, once (launch calls it).
  void startCadenceSampling();

  // State, for the program's own checks and for tests.
  VideoDeck& deckA() { return deckA_; }
  VideoDeck& deckB() { return deckB_; }
  Layer& blackoutLayer() { return *blackoutLayer_; }
  double crossfade() const { return crossfade_; }
  int64_t pauseGeneration() const { return pauseGeneration_; }
  std::optional<int64_t> transitionDeadline() const { return transitionDeadline_; }
  const std::optional<LayerSpec>& layerA() const { return layerA_; }
  const std::optional<LayerSpec>& layerB() const { return layerB_; }
  const AssetPreparation& preparation() const { return preparation_; }
  NativeOutputWindow* window() { return window_.get(); }
  const DisplayLink* displayLink() const { return displayLink_.get(); }
  const Timer* fallbackSampleTimer() const { return fallbackSampleTimer_.get(); }
  const Timer* statsTimer() const { return statsTimer_.get(); }

 private:
  struct SettleRecord {
    LifetimeAnchor<NativeOutputController>::Weak controller;
    int64_t generation = 0;
    bool settle = false;
    bool playing = false;
  };

  bool openWindow(const Screen& screen, const Rect& rect);
  void stackLayers();
  void startCommandReader();

  void applyState(const nlohmann::json& command);
  void applyPrepare(const nlohmann::json& command);
  void applyRaise(const nlohmann::json& command);
  void configureDecks(bool includeA, bool includeB);
  void emitDecoderState(const std::string& phase);
  void animateOpacity(Layer& layer, float target, double durationSeconds);
  void settle(const SettleRecord& record);
  void fallbackTick();
  void statisticsTick();

  ControllerServices services_;
  Application& application_;
  RunLoop& runLoop_;
  HostClock& clock_;
  EventSink& events_;

  VideoDeck deckA_;
  VideoDeck deckB_;
  const std::unique_ptr<Layer> blackoutLayer_;
  double crossfade_ = 0;
  std::unique_ptr<DisplayLink> displayLink_;
  std::unique_ptr<Timer> fallbackSampleTimer_;
  int64_t pauseGeneration_ = 0;
  std::optional<int64_t> transitionDeadline_;  // uptime nanoseconds
  AssetPreparation preparation_;               // preparedAsset, preparedGeneration, preparedPath
  std::optional<LayerSpec> layerA_;
  std::optional<LayerSpec> layerB_;
  std::unique_ptr<Timer> statsTimer_;
  std::unique_ptr<NativeOutputWindow> window_;
  CommandReader reader_;
  LifetimeAnchor<NativeOutputController> anchor_{this};  // last: deferred work sees it gone first
};

}  // namespace kavlo::output
