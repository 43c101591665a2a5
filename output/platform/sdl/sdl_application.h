// The application on SDL: runs the main run loop and ends the process on a termination request.
//
// run() makes the calling thread the main thread, posts the launch notification as the loop's
// first work and runs the loop for good. terminate() runs the delegate's termination steps, then
// flushes standard output and ends the process at once with _exit(0): no static destructors, no
// SDL shutdown, and no joining the command reader, which may be blocked reading standard input.
// Main thread only, except processIdentifier().
#pragma once

#include "output/platform/application.h"
#include "output/platform/sdl/sdl_run_loop.h"
#include "output/platform/sdl/sdl_window.h"

namespace kavlo::output::sdl {

class SdlApplication final : public Application {
 public:
  SdlApplication(SdlRunLoop& runLoop, SdlWindowSystem& windows)
      : runLoop_(runLoop), windows_(windows) {}

  void setActivationPolicyAccessory() override {}  // windows stay out of the task bar anyway
  void setDelegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
  int run() override;
  void activateIgnoringOtherApps() override { windows_.raiseAll(); }
  void terminate() override;
  int64_t processIdentifier() const override;

 private:
  SdlRunLoop& runLoop_;
  SdlWindowSystem& windows_;
  ApplicationDelegate* delegate_ = nullptr;
  bool running_ = false;
  bool terminating_ = false;
};

}  // namespace kavlo::output::sdl
