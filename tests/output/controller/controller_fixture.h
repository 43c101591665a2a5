// A controller on the fake platform and fake media, with its events read back as JSON.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "output/controller/json_line_channel.h"
#include "output/controller/native_output_controller.h"
#include "tests/output/fakes/fake_media.h"
#include "tests/output/fakes/fake_platform.h"

namespace kavlo::output::testing {

// Provides the shared setup for the controller tests: one fake screen, fake media and input, and
// an output whose lines are read back as JSON events. A test sets switches or screens first, then
// calls makeController, or launch to run the application as well, and then applies commands such
// as those built by stateCommand. The accessors for windows, players and layers look into the
// fakes and the controller, so they can be used only after these objects have been created.
inline Screen testScreen(int64_t number, Rect frame, double scale = 1) {
  Screen screen;
  screen.frame = frame;
  screen.visibleFrame = Rect{frame.x, frame.y, frame.width, frame.height - 25};
  screen.backingScaleFactor = scale;
  screen.number = number;
  screen.backendId = number - 1;
  return screen;
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    // The screen has to be in place before the controller is launched. Its visible frame is 900
    // high, 25 less than the full 925.
    fake.screens.list = {testScreen(1, {0, 0, 1440, 925})};
    fake.screens.main = fake.screens.list[0];
  }

  // Closes the input first and then destroys the controller, while the fakes and the media it was
  // given by pointer still exist.
  void TearDown() override {
    input->close();
    controller.reset();
  }

  void makeController(std::vector<std::string> arguments = {"kavlo-native-output-helper"}) {
    ControllerServices services;
    services.platform = fake.platform();
    services.media = &media;
    services.events = channel;
    services.input = input;
    services.arguments = std::move(arguments);
    // The switches are copied at this point; changing the fixture's member afterwards has no
    // effect on this controller.
    services.switches = switches;
    controller = std::make_unique<NativeOutputController>(std::move(services));
    fake.application.setDelegate(controller.get());
  }

  // Constructs the controller and runs the application's launch.
  void launch(std::vector<std::string> arguments = {"kavlo-native-output-helper"}) {
    makeController(std::move(arguments));
    fake.application.run();
  }

  std::vector<nlohmann::json> events() const { return output->events(); }
  std::vector<nlohmann::json> eventsNamed(const std::string& name) const {
    std::vector<nlohmann::json> named;
    for (const nlohmann::json& event : events()) {
      // An event without a name reads as an empty string, so it is left out instead of causing an
      // exception.
      if (event.value("event", "") == name) named.push_back(event);
    }
    return named;
  }
  // Event names from index from on.
  std::vector<std::string> eventNames(size_t from = 0) const {
    std::vector<std::string> names;
    const std::vector<nlohmann::json> all = events();
    // A nameless event becomes "?", which keeps the positions in step with events(). A start index
    // past the end gives an empty list.
    for (size_t i = from; i < all.size(); ++i) names.push_back(all[i].value("event", "?"));
    return names;
  }

  // Throws if no window was created, for example after makeController without launch, instead of
  // reading past the end.
  FakeWindow& window() { return *fake.windowSystem.created.at(0); }
  // Players are kept in the order of creation, so this relies on deck A's player being made before
  // deck B's.
  FakePlayer& playerA() { return *media.players.at(0); }
  FakePlayer& playerB() { return *media.players.at(1); }
  // The casts to FakeLayer are unchecked and hold only because the controller was built on fakes
  // that supply its layers.
  FakeLayer& layerA() { return static_cast<FakeLayer&>(controller->deckA().playerLayer()); }
  FakeLayer& layerB() { return static_cast<FakeLayer&>(controller->deckB().playerLayer()); }
  FakeLayer& blackout() { return static_cast<FakeLayer&>(controller->blackoutLayer()); }

  FakePlatform fake;
  FakeMediaFactory media;
  ProcessSwitches switches;
  std::shared_ptr<FakeByteOutput> output = std::make_shared<FakeByteOutput>();
  // Members are initialized in the order of declaration, so output must stay above the channel
  // that is built from it.
  std::shared_ptr<JsonLineChannel> channel = std::make_shared<JsonLineChannel>(output);
  std::shared_ptr<FakeLineInput> input = std::make_shared<FakeLineInput>();
  std::unique_ptr<NativeOutputController> controller;
};

// Layer objects for both decks.
inline nlohmann::json bothLayers() {
  return {{"A", {{"path", "/clips/a.mp4"}}}, {"B", {{"path", "/clips/b.mp4"}}}};
}

// transitionMs is in milliseconds, unlike the fake clock, which counts seconds: 8000 here means 8
// s there.
inline nlohmann::json stateCommand(double crossfade, double transitionMs, bool playing,
                                   bool blackout = false) {
  // Each inner list is a pair starting with a string, which makes the JSON library build an object
  // and not an array.
  return {{"type", "state"},        {"layers", bothLayers()},
          {"crossfade", crossfade}, {"transitionMs", transitionMs},
          {"playing", playing},     {"blackout", blackout}};
}

}  // namespace kavlo::output::testing
