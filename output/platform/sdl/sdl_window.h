// The borderless output window on SDL, its display link and the window system that makes it.
//
// Each window owns an SDL window, its compositor (renderer_choice.h: SDL_Renderer with vsync on a
// GPU, the window's own surface where GL would rasterise on the CPU), the content layer at the root
// of its layer tree, and a frame clock: a run-loop source that ticks once per refresh of the
// window's display (TickPacer) while the window is shown and something may change (a display link
// is running, the tree was changed, video or an animation is on screen). A tick runs the display
// links' actions with the tick's target timestamp, then builds the picture for that timestamp and
// draws and presents it only when it differs from the one on screen (or the window was exposed);
// a picture whose only change is one layer's new frame may wait a refresh to be drawn together
// with the next change (refresh_sharing.h).
// When the window idles nothing is drawn and, without display links, nothing wakes the loop.
//
// Key presses: Escape is reported as kKeyCodeEscape, any other key as kKeyCodeOtherBase plus its
// SDL scancode. Main thread only.
#pragma once

#include <SDL.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "output/platform/sdl/compositor.h"
#include "output/platform/sdl/draw_plan.h"
#include "output/platform/sdl/refresh_sharing.h"
#include "output/platform/sdl/sdl_handles.h"
#include "output/platform/sdl/sdl_layer.h"
#include "output/platform/sdl/sdl_run_loop.h"
#include "output/platform/sdl/tick_pacer.h"
#include "output/platform/window.h"

namespace kavlo::output::sdl {

class SdlWindow;

// What a display link shares with the window that ticks it.
struct DisplayLinkState {
  std::function<void()> action;
  bool valid = true;
  double targetTimestamp = 0;
  SdlWindow* window = nullptr;  // null once the window is gone
};

class SdlDisplayLink final : public DisplayLink {
 public:
  explicit SdlDisplayLink(std::shared_ptr<DisplayLinkState> state) : state_(std::move(state)) {}
  ~SdlDisplayLink() override { invalidate(); }
  void setPreferredFrameRateRange(FrameRateRange range) override;
  double targetTimestamp() const override { return state_->targetTimestamp; }
  void invalidate() override;
  bool isValid() const override { return state_->valid; }

 private:
  std::shared_ptr<DisplayLinkState> state_;
};

class SdlWindowSystem;

class SdlWindow final : public Window, public LayerTreeHost, public LoopSource {
 public:
  // compositor: made for window. system: where the window is registered (outlives it).
  SdlWindow(WindowHandle window, std::unique_ptr<Compositor> compositor,
            std::unique_ptr<SdlLayer> contentLayer, SdlWindowSystem& system, SdlRunLoop& runLoop,
            const HostClock& clock);
  ~SdlWindow() override;

  // Window
  Layer& contentLayer() override { return *contentLayer_; }
  Rect contentBounds() const override;
  void setKeyHandler(WindowKeyHandler* handler) override { keyHandler_ = handler; }
  void makeKeyAndOrderFront() override;
  void orderFrontRegardless() override;
  int64_t windowNumber() const override;
  std::unique_ptr<DisplayLink> createDisplayLink(std::function<void()> action) override;

  // LayerTreeHost
  void layerTreeChanged() override { treeChanged_ = true; }

  // LoopSource: the frame clock.
  std::optional<double> nextDueTime() override;
  void fire(double now) override;

  // An SDL event for this window (key presses, exposure, size changes).
  void handleEvent(const SDL_Event& event);
  uint32_t sdlWindowId() const { return SDL_GetWindowID(window_.get()); }
  bool isShown() const { return shown_; }
  void raise();
  // A display link asked for at most this many callbacks a second.
  void setMaximumTickRate(double hz) { pacer_.setMaximumTickRate(hz); }

  const TickPacer& pacer() const { return pacer_; }
  // Called after every presentation with the picture's target display time and the host times at
  // which the presentation call started and returned (for measurements). Null removes it.
  void setPresentObserver(std::function<void(double target, double start, double end)> observer) {
    presentObserver_ = std::move(observer);
  }
  // Pictures drawn and presented so far (the window redraws only when its picture changes).
  uint64_t picturesPresented() const { return picturesPresented_; }
  // Of the pictures not drawn when first due, to share the next refresh with another change.
  uint64_t picturesHeldBack() const { return sharing_.heldBack(); }
  // What the pictures are drawn with: "surface" or "renderer:" and SDL's renderer name.
  const char* compositorKind() const { return compositor_->kind(); }

 private:
  void drawIfChanged(double displayTime);
  double displayRefreshHz() const;

  WindowHandle window_;
  std::unique_ptr<Compositor> compositor_;
  std::unique_ptr<SdlLayer> contentLayer_;
  SdlWindowSystem& system_;
  SdlRunLoop& runLoop_;
  const HostClock& clock_;
  TickPacer pacer_;
  WindowKeyHandler* keyHandler_ = nullptr;
  std::vector<std::shared_ptr<DisplayLinkState>> links_;
  std::vector<std::shared_ptr<DisplayLinkState>> firing_;  // reused every tick
  DrawPlan onScreen_;
  DrawPlan candidate_;
  RefreshSharing sharing_;  // pictures that wait a refresh to share it with the next change
  bool hasPicture_ = false;
  uint64_t picturesPresented_ = 0;
  std::function<void(double, double, double)> presentObserver_;
  bool treeChanged_ = true;
  bool exposed_ = true;
  bool shown_ = false;
};

class SdlWindowSystem final : public WindowSystem {
 public:
  // videoAvailable: SDL video runs on a real display driver; without it no window is made.
  SdlWindowSystem(bool videoAvailable, SdlRunLoop& runLoop, SdlLayerFactory& layers,
                  const HostClock& clock);
  std::unique_ptr<Window> createWindow(const Screen& screen, const WindowOptions& options) override;

  // Routes an SDL event to the window it belongs to. Main thread.
  void dispatch(const SDL_Event& event);
  // Whether any window is shown (the run loop may then sleep in SDL's event queue).
  bool hasShownWindow() const;
  void raiseAll();

  void registerWindow(SdlWindow* window);
  void unregisterWindow(SdlWindow* window);

 private:
  bool videoAvailable_;
  SdlRunLoop& runLoop_;
  SdlLayerFactory& layers_;
  const HostClock& clock_;
  std::vector<SdlWindow*> windows_;
};

}  // namespace kavlo::output::sdl
