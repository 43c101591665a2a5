/*
 * Carries the output from construction through launch to termination. Construction makes the decks
 * and the blackout layer without a window; launch then picks a screen, opens the window, puts the
 * layers into it and starts the reader and the sampling before it announces "ready". A launch that
 * finds no screen or gets no window emits an error and terminates instead. Termination stops the
 * sampling, then pauses and releases the decks.
 */
#include "output/controller/native_output_controller.h"

#include <cstdint>

#include "output/controller/screen_selection.h"

namespace kavlo::output {

// services_ is declared first and so initialised first; everything below it reads the member,
// since the parameter has been moved from.
NativeOutputController::NativeOutputController(ControllerServices services)
    : services_(std::move(services)),
      application_(*services_.platform.application),
      runLoop_(*services_.platform.runLoop),
      clock_(*services_.platform.hostClock),
      events_(*services_.events),
      deckA_("A", *services_.media, *services_.platform.layerFactory, clock_, events_,
             services_.switches.decodedFrameProbeEnabled),
      deckB_("B", *services_.media, *services_.platform.layerFactory, clock_, events_,
             services_.switches.decodedFrameProbeEnabled),
      blackoutLayer_(services_.platform.layerFactory->createLayer()),
      preparation_(*services_.media, events_) {}

NativeOutputController::~NativeOutputController() {
  // The display link belongs to the window's display: it goes before the window does.
  displayLink_.reset();
  // The remaining members follow in reverse order of declaration: the anchor, then the reader,
  // whose destructor waits for its thread.
  window_.reset();
}

void NativeOutputController::applicationDidFinishLaunching() {
  Screens& screens = *services_.platform.screens;
  const std::vector<Screen> screenList = screens.screens();
  const std::optional<Screen> screen =
      chooseScreen(services_.arguments, screenList, screens.mainScreen());
  if (!screen) {
    events_.emit({{"event", "error"}, {"message", "No display is available."}});
    application_.terminate();
    return;
  }
  const Rect rect =
      windowRectangle(*screen, screenList.size(), hasArgument(services_.arguments, "--fullscreen"));
  if (!openWindow(*screen, rect)) {
    events_.emit({{"event", "error"}, {"message", "The output window could not be created."}});
    application_.terminate();
    return;
  }
  stackLayers();
  window_->window().makeKeyAndOrderFront();
  application_.activateIgnoringOtherApps();
  // Commands read from here on are applied on the main thread, which this function still occupies,
  // so they wait for it to return. An invalid line is answered from the reader thread, so its
  // error may precede "ready".
  startCommandReader();
  startCadenceSampling();
  events_.emit({{"event", "ready"},
                {"displayId", screen->number.value_or(0)},
                {"width", static_cast<int64_t>(rect.width)},
                {"height", static_cast<int64_t>(rect.height)}});
}

bool NativeOutputController::openWindow(const Screen& screen, const Rect& rect) {
  std::unique_ptr<Window> window =
      services_.platform.windowSystem->createWindow(screen, outputWindowOptions(rect));
  if (!window) return false;
  window->contentLayer().setBackgroundColor(Color::black());
  window_ = std::make_unique<NativeOutputWindow>(std::move(window), application_, events_,
                                                 services_.switches.outputCloseShortcutsDisabled);
  return true;
}

void NativeOutputController::stackLayers() {
  Window& window = window_->window();
  Layer& content = window.contentLayer();
  for (Layer* layer : {&deckA_.playerLayer(), &deckB_.playerLayer(), blackoutLayer_.get()}) {
    layer->setFrame(window.contentBounds());
    layer->setAutoresizingMask(kAutoresizingWidthSizable | kAutoresizingHeightSizable);
    content.addSublayer(*layer);
  }
  // These opacities match the initial crossfade_ of 0: deck A full, deck B hidden, no blackout.
  deckA_.playerLayer().setOpacity(1);
  deckB_.playerLayer().setOpacity(0);
  blackoutLayer_->setBackgroundColor(Color::black());
  blackoutLayer_->setOpacity(0);
}

void NativeOutputController::startCommandReader() {
  reader_.start(services_.input, services_.events, runLoop_,
                [controller = anchor_.weak()](nlohmann::json command) {
                  if (NativeOutputController* self = controller.get()) self->apply(command);
                });
}

void NativeOutputController::applicationWillTerminate() {
  // The link and both timers are null when launch ended before sampling started, for example
  // without a display.
  if (displayLink_) displayLink_->invalidate();
  if (fallbackSampleTimer_) fallbackSampleTimer_->invalidate();
  if (statsTimer_) statsTimer_->invalidate();
  deckA_.setPlaying(false);
  deckB_.setPlaying(false);
  deckA_.releaseDecoder();
  deckB_.releaseDecoder();
}

}  // namespace kavlo::output
