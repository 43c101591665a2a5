/*
 * Ties the platform window's key handling to this object's lifetime: the constructor registers it
 * as the key handler and the destructor takes it off again. The window must not be null, since
 * both use it unchecked.
 */
#include "output/controller/native_output_window.h"

namespace kavlo::output {

NativeOutputWindow::NativeOutputWindow(std::unique_ptr<Window> window, Application& application,
                                       EventSink& events, bool closeShortcutsDisabled)
    : window_(std::move(window)),
      application_(application),
      events_(events),
      closeShortcutsDisabled_(closeShortcutsDisabled) {
  window_->setKeyHandler(this);
}

NativeOutputWindow::~NativeOutputWindow() {
  // Members are destroyed after this body, so window_ is still valid here and drops its pointer to
  // the handler before the handler is gone.
  window_->setKeyHandler(nullptr);
}

bool NativeOutputWindow::keyDown(const KeyEvent& event) {
  if (event.keyCode != kKeyCodeEscape || closeShortcutsDisabled_) return false;
  // Emitted before terminate(), so the host is told of the close before the application is asked
  // to end.
  events_.emit({{"event", "close-request"}});
  application_.terminate();
  return true;
}

WindowOptions outputWindowOptions(const Rect& contentRect) {
  WindowOptions options;
  options.contentRect = contentRect;
  options.title = kOutputWindowTitle;
  options.borderless = true;
  options.backgroundColor = Color::black();
  options.joinsAllSpaces = true;
  options.fullScreenAuxiliary = true;
  options.hasShadow = false;
  options.movable = false;
  options.level = 0;
  return options;
}

}  // namespace kavlo::output
