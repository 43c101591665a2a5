/*
 * Runs a window's frame clock and decides when a new picture reaches the screen. The run loop asks
 * nextDueTime() when to wake and calls fire(), which runs the display links' actions and then
 * drawIfChanged(). That builds a plan in candidate_, compares it with onScreen_, and either drops
 * it or draws, presents and swaps it in. Exposure, layer changes and showing the window set flags
 * that the next tick acts on. The window system creates windows and routes SDL events through a
 * list that a window joins in its constructor and leaves in its destructor.
 */
#include "output/platform/sdl/sdl_window.h"

#include <SDL_syswm.h>

#include <algorithm>
#include <cmath>

#include "output/platform/sdl/renderer_choice.h"
#include "output/platform/sdl/screen_geometry.h"
#include "output/platform/sdl/sdl_screens.h"

namespace kavlo::output::sdl {

void SdlDisplayLink::setPreferredFrameRateRange(FrameRateRange range) {
  if (!state_->window) return;
  // An explicit maximum wins over the preferred rate; a maximum of 0 with a preferred 30 passes
  // 30. The limit goes to the window's single pacer, so the last link to call this sets it for all
  // links of the window.
  const double maximum = range.maximum > 0 ? range.maximum : range.preferred;
  state_->window->setMaximumTickRate(maximum);
}

void SdlDisplayLink::invalidate() {
  // The action itself goes when the window drops the link, never while it may be running.
  state_->valid = false;
}

SdlWindow::SdlWindow(WindowHandle window, std::unique_ptr<Compositor> compositor,
                     std::unique_ptr<SdlLayer> contentLayer, SdlWindowSystem& system,
                     SdlRunLoop& runLoop, const HostClock& clock)
    : window_(std::move(window)),
      compositor_(std::move(compositor)),
      contentLayer_(std::move(contentLayer)),
      system_(system),
      runLoop_(runLoop),
      clock_(clock),
      pacer_(0, clock.nowSeconds()) {
  pacer_ = TickPacer(displayRefreshHz(), clock.nowSeconds());
  const Rect bounds = contentBounds();
  contentLayer_->setFrame(bounds);
  contentLayer_->setAutoresizingMask(kAutoresizingWidthSizable | kAutoresizingHeightSizable);
  contentLayer_->setBackgroundColor(Color::black());
  contentLayer_->setTreeHost(this);
  system_.registerWindow(this);
  runLoop_.addSource(this);
}

SdlWindow::~SdlWindow() {
  // Leaving the run loop and the window list comes first, so neither can call into a window that
  // is partly taken apart.
  runLoop_.removeSource(this);
  system_.unregisterWindow(this);
  // A link's handle may outlive the window, since both share the state. The null pointer turns a
  // later rate request into a no-op.
  for (auto& link : links_) link->window = nullptr;
  contentLayer_->setTreeHost(nullptr);
  // Sublayers belong to others: the content layer's destructor detaches them.
  contentLayer_.reset();
  onScreen_.clear();
  candidate_.clear();
  // The compositor (its textures and renderer) goes before the window it draws.
  compositor_.reset();
  window_.reset();
}

double SdlWindow::displayRefreshHz() const {
  SDL_DisplayMode mode{};
  const int index = SDL_GetWindowDisplayIndex(window_.get());
  if (index < 0 || SDL_GetCurrentDisplayMode(index, &mode) != 0) return nominalRefreshHz(0);
  return nominalRefreshHz(mode.refresh_rate);
}

Rect SdlWindow::contentBounds() const {
  int width = 0;
  int height = 0;
  SDL_GetWindowSize(window_.get(), &width, &height);
  return Rect{0, 0, static_cast<double>(width), static_cast<double>(height)};
}

// Unlike orderFrontRegardless(), this marks the window exposed even if it was already shown, which
// forces a redraw, and it also takes the input focus.
void SdlWindow::makeKeyAndOrderFront() {
  SDL_ShowWindow(window_.get());
  shown_ = true;
  exposed_ = true;
  raise();
}

void SdlWindow::orderFrontRegardless() {
  if (!shown_) {
    SDL_ShowWindow(window_.get());
    shown_ = true;
    exposed_ = true;
  }
  SDL_RaiseWindow(window_.get());
}

void SdlWindow::raise() {
  SDL_RaiseWindow(window_.get());
  SDL_SetWindowInputFocus(window_.get());
}

int64_t SdlWindow::windowNumber() const {
  SDL_SysWMinfo info;
  // SDL compares this version with its own before filling the structure, so it has to be set
  // before the call.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window_.get(), &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
    return static_cast<int64_t>(info.info.x11.window);
  }
  return static_cast<int64_t>(SDL_GetWindowID(window_.get()));
}

std::unique_ptr<DisplayLink> SdlWindow::createDisplayLink(std::function<void()> action) {
  auto state = std::make_shared<DisplayLinkState>();
  state->action = std::move(action);
  state->window = this;
  // The window keeps one reference for ticking and the caller's handle keeps the other. Destroying
  // the handle only marks the state invalid; nextDueTime() erases it from the list later.
  links_.push_back(state);
  return std::make_unique<SdlDisplayLink>(std::move(state));
}

std::optional<double> SdlWindow::nextDueTime() {
  if (!shown_) return std::nullopt;
  // Dead links are dropped before the activity test; otherwise a destroyed link would keep an idle
  // window ticking.
  links_.erase(
      std::remove_if(links_.begin(), links_.end(), [](const auto& link) { return !link->valid; }),
      links_.end());
  const bool active = !links_.empty() || treeChanged_ || exposed_ || onScreen_.dynamic;
  if (!active) return std::nullopt;
  return pacer_.nextTickTime();
}

void SdlWindow::fire(double /*passStart*/) {
  const double target = pacer_.beginTick(clock_.nowSeconds());
  // The loop runs over a copy because an action may create a link, and the push_back on links_
  // could move its storage. A link made during this tick first runs on the next one.
  firing_.assign(links_.begin(), links_.end());
  for (auto& link : firing_) {
    // An action that ran earlier in this loop may have invalidated this link.
    if (!link->valid) continue;
    link->targetTimestamp = target;
    // firing_ keeps the state alive should the action destroy its own link.
    if (link->action) link->action();
  }
  firing_.clear();
  // Drawing after the actions puts the layer changes they just made into the picture for the same
  // target time.
  drawIfChanged(target);
}

void SdlWindow::drawIfChanged(double displayTime) {
  // Cleared first, so that a change reported later in this function stays set and brings another
  // tick.
  treeChanged_ = false;
  int pixelWidth = 0;
  int pixelHeight = 0;
  const Rect bounds = contentBounds();
  if (!compositor_->outputSize(pixelWidth, pixelHeight)) {
    pixelWidth = static_cast<int>(bounds.width);
  }
  OutputGeometry geometry;
  geometry.widthPoints = bounds.width;
  geometry.heightPoints = bounds.height;
  // An output 1920 pixels wide for a window 960 points wide gives 2. A window of width 0 gives 1
  // instead of a division by zero.
  geometry.pixelsPerPoint = bounds.width > 0 ? pixelWidth / bounds.width : 1;
  buildDrawPlan(*contentLayer_, displayTime, geometry, candidate_);

  const double now = clock_.nowSeconds();
  // Done before the early return below, so ended animations are removed even on a tick that draws
  // nothing.
  for (SdlLayer* layer : candidate_.layers) {
    layer->markPresented();
    layer->removeEndedAnimations(now);
  }
  // The comparison needs a picture that is still on screen: the first picture and an exposed
  // window skip it and are drawn at once.
  if (hasPicture_ && !exposed_) {
    // Time from one tick to the next: at 60 Hz with 2 refreshes per tick, about 33 ms.
    const double period = pacer_.refreshPeriod() * pacer_.refreshesPerTick();
    const bool held =
        sharing_.holdBack(candidate_, onScreen_, displayTime, period,
                          opacityStepsBetween(candidate_, displayTime, displayTime + period));
    if (held || candidate_.samePicture(onScreen_)) {
      onScreen_.dynamic = candidate_.dynamic;  // a held picture holds video: still dynamic
      candidate_.clear();
      return;
    }
  }
  compositor_->draw(candidate_);
  const double presentStart = clock_.nowSeconds();
  compositor_->present();
  const double presentEnd = clock_.nowSeconds();
  pacer_.presented(presentStart, presentEnd);
  ++picturesPresented_;
  if (presentObserver_) presentObserver_(displayTime, presentStart, presentEnd);
  compositor_->releaseUnused(candidate_);
  sharing_.shown(candidate_, displayTime);
  // The picture on screen is remembered by its operations; the frames themselves go back to
  // their sources.
  for (DrawOp& op : candidate_.ops) op.frame.reset();
  std::swap(onScreen_, candidate_);
  candidate_.clear();
  hasPicture_ = true;
  exposed_ = false;
}

void SdlWindow::handleEvent(const SDL_Event& event) {
  if (event.type == SDL_KEYDOWN) {
    if (!keyHandler_) return;
    KeyEvent key;
    // Scancodes name the physical key, so the result does not depend on the keyboard layout. The A
    // key, scancode 4, gives kKeyCodeOtherBase + 4.
    key.keyCode = event.key.keysym.scancode == SDL_SCANCODE_ESCAPE
                      ? kKeyCodeEscape
                      : kKeyCodeOtherBase + static_cast<int>(event.key.keysym.scancode);
    keyHandler_->keyDown(key);  // an unhandled key has no default action here
    return;
  }
  if (event.type != SDL_WINDOWEVENT) return;
  switch (event.window.event) {
    case SDL_WINDOWEVENT_EXPOSED:
      exposed_ = true;
      break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      contentLayer_->setFrame(contentBounds());
      exposed_ = true;
      break;
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
      pacer_ = TickPacer(displayRefreshHz(), clock_.nowSeconds());
      break;
    default:
      break;
  }
}

SdlWindowSystem::SdlWindowSystem(bool videoAvailable, SdlRunLoop& runLoop, SdlLayerFactory& layers,
                                 const HostClock& clock)
    : videoAvailable_(videoAvailable), runLoop_(runLoop), layers_(layers), clock_(clock) {}

std::unique_ptr<Window> SdlWindowSystem::createWindow(const Screen& screen,
                                                      const WindowOptions& options) {
  (void)screen;  // the content rectangle already lies on the screen
  if (!videoAvailable_) return nullptr;
  const Rect placed = flipVertically(options.contentRect, sdlReferenceBottom());
  // The size is truncated and kept at 1 or more, while the position below is rounded: a width of
  // 1280.9 becomes 1280 and 0.4 becomes 1.
  const int width = std::max(1, static_cast<int>(placed.width));
  const int height = std::max(1, static_cast<int>(placed.height));
  // The window starts hidden, which matches shown_ being false: it does not tick until one of the
  // order-front methods shows it.
  Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_SKIP_TASKBAR | SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.borderless) flags |= SDL_WINDOW_BORDERLESS;
  WindowHandle window(
      SDL_CreateWindow(options.title.c_str(), static_cast<int>(std::lround(placed.x)),
                       static_cast<int>(std::lround(placed.y)), width, height, flags));
  if (!window) return nullptr;
  auto compositor = makeCompositor(window.get());
  if (!compositor) return nullptr;
  auto content = layers_.createSdlLayer();
  auto result = std::make_unique<SdlWindow>(std::move(window), std::move(compositor),
                                            std::move(content), *this, runLoop_, clock_);
  const Color& background = options.backgroundColor;
  result->contentLayer().setBackgroundColor(background);
  return result;
}

void SdlWindowSystem::dispatch(const SDL_Event& event) {
  uint32_t windowId = 0;
  if (event.type == SDL_KEYDOWN) {
    windowId = event.key.windowID;
  } else if (event.type == SDL_WINDOWEVENT) {
    windowId = event.window.windowID;
  } else {
    return;
  }
  for (SdlWindow* window : windows_) {
    if (window->sdlWindowId() == windowId) {
      window->handleEvent(event);
      return;
    }
  }
  // A key sent straight to a window that never had the keyboard focus carries no window: it
  // belongs to the (only) shown window.
  if (event.type == SDL_KEYDOWN && windowId == 0) {
    for (SdlWindow* window : windows_) {
      if (window->isShown()) {
        window->handleEvent(event);
        return;
      }
    }
  }
}

bool SdlWindowSystem::hasShownWindow() const {
  return std::any_of(windows_.begin(), windows_.end(),
                     [](const SdlWindow* window) { return window->isShown(); });
}

void SdlWindowSystem::raiseAll() {
  for (SdlWindow* window : windows_) window->raise();
}

// The list holds plain pointers and owns nothing. It stays valid because the window's constructor
// and destructor make the paired calls.
void SdlWindowSystem::registerWindow(SdlWindow* window) {
  windows_.push_back(window);
}

void SdlWindowSystem::unregisterWindow(SdlWindow* window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
}

}  // namespace kavlo::output::sdl
