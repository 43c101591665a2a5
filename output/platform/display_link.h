// Display link: one callback per refresh of the display that shows a window.
//
// The link is created by the window (window.h) and calls its action on the main thread, once per
// refresh, within the preferred frame-rate range. During the action targetTimestamp() is the
// host-clock time (seconds) at which the picture now being prepared will be shown.
#pragma once

namespace kavlo::output {

struct FrameRateRange {
  float minimum = 30;
  float maximum = 60;
  float preferred = 60;
};

class DisplayLink {
 public:
  // Destroying a link invalidates it.
  virtual ~DisplayLink() = default;
  // Callbacks per second to aim for; the backend picks a rate within [minimum, maximum], as close
  // to preferred as the display allows (for example every refresh of a 60 Hz display, every second
  // one of a 120 Hz display). Main thread; never blocks; never fails.
  virtual void setPreferredFrameRateRange(FrameRateRange range) = 0;
  // Host-clock seconds at which the picture being prepared will be shown. Meaningful inside the
  // action; outside it, the target of the last tick (0 before the first). Main thread.
  virtual double targetTimestamp() const = 0;
  // Stops the link: the action is never called again. Main thread; calling it again does nothing.
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

}  // namespace kavlo::output
