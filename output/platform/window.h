// The borderless output window, its key events and the window system that creates it.
//
// A window shows one content layer (the root of its layer tree) that always covers the whole
// content area and follows its size. The window is created on a screen with a content rectangle in
// bottom-left-origin points (geometry.h); the backend converts to its own coordinates once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "output/platform/display_link.h"
#include "output/platform/geometry.h"
#include "output/platform/layer.h"
#include "output/platform/screens.h"

namespace kavlo::output {

// Key code of the Escape key. Backends report Escape with this code and never give it to another
// key; other keys carry the backend's own code offset by kKeyCodeOtherBase.
constexpr int kKeyCodeEscape = 53;
constexpr int kKeyCodeOtherBase = 0x10000;

struct KeyEvent {
  int keyCode = 0;
};

// Receives the window's key presses. Main thread.
class WindowKeyHandler {
 public:
  virtual ~WindowKeyHandler() = default;
  // A key was pressed while the window had the keyboard focus. Returns true when it handled the
  // key; false passes it to the window's own key handling (which does nothing on Linux).
  virtual bool keyDown(const KeyEvent& event) = 0;
};

struct WindowOptions {
  Rect contentRect;        // global points, bottom-left origin
  std::string title;       // shown where the platform shows titles (task lists, pagers)
  bool borderless = true;  // no decorations
  Color backgroundColor = Color::black();
  bool joinsAllSpaces = true;  // visible on every workspace where the platform allows
  bool fullScreenAuxiliary = true;
  bool hasShadow = false;
  bool movable = false;  // the user cannot drag it
  int level = 0;         // the normal window level
};

// Every method: main thread only; never blocks.
class Window {
 public:
  // Destroying a window closes it; its content layer goes with it (sublayers are detached, not
  // destroyed).
  virtual ~Window() = default;
  // The content view's layer: frame (0, 0, content width, content height), follows the window's
  // size, black background. Owned by the window.
  virtual Layer& contentLayer() = 0;
  // The content view's bounds: origin (0, 0), the content size in points.
  virtual Rect contentBounds() const = 0;
  // Where key presses go; not owned; null drops them. The handler must outlive the window or be
  // reset to null first.
  virtual void setKeyHandler(WindowKeyHandler* handler) = 0;
  // Shows the window, raises it and gives it the keyboard focus.
  virtual void makeKeyAndOrderFront() = 0;
  // Raises the window above others whichever application is active; a platform that refuses is
  // not an error.
  virtual void orderFrontRegardless() = 0;
  // A positive number naming the window system-wide (on X11 the X window id).
  virtual int64_t windowNumber() const = 0;
  // A display link for the display that shows this window, calling action on the main thread once
  // per refresh from the next refresh on, until invalidated. Owned by the caller; never null.
  virtual std::unique_ptr<DisplayLink> createDisplayLink(std::function<void()> action) = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Creates the window on screen with options, not yet shown. Main thread; never blocks. Null when
  // the platform cannot create it (the caller reports that). Owned by the caller.
  virtual std::unique_ptr<Window> createWindow(const Screen& screen,
                                               const WindowOptions& options) = 0;
};

}  // namespace kavlo::output
