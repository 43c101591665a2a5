// The output window: a borderless black window that can take the keyboard focus, and its one key.
//
// Escape asks the host to close the output ("close-request") and terminates the helper, unless
// the close shortcuts are disabled by the environment; every other key is left to the window's
// own handling.
#pragma once

#include <memory>

#include "output/common/event_sink.h"
#include "output/platform/application.h"
#include "output/platform/window.h"

namespace kavlo::output {

inline constexpr const char* kOutputWindowTitle = "Kavlo Native Output";

class NativeOutputWindow : public WindowKeyHandler {
 public:
  // Takes the platform window and becomes its key handler. application and events outlive it.
  NativeOutputWindow(std::unique_ptr<Window> window, Application& application, EventSink& events,
                     bool closeShortcutsDisabled);
  ~NativeOutputWindow() override;
  NativeOutputWindow(const NativeOutputWindow&) = delete;
  NativeOutputWindow& operator=(const NativeOutputWindow&) = delete;

  // Main thread.
  bool keyDown(const KeyEvent& event) override;

  Window& window() { return *window_; }

 private:
  std::unique_ptr<Window> window_;
  Application& application_;
  EventSink& events_;
  const bool closeShortcutsDisabled_;
};

// The options the output window is created with: borderless, black, on every workspace, no
// shadow, not movable, the normal level, titled kOutputWindowTitle.
WindowOptions outputWindowOptions(const Rect& contentRect);

}  // namespace kavlo::output
