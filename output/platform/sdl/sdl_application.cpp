/*
 * Two flags make run and terminate act once each; the launch notice waits in the loop until run
 * starts it.
 */
#include "output/platform/sdl/sdl_application.h"

#include <unistd.h>

#include <cstdio>

namespace kavlo::output::sdl {

int SdlApplication::run() {
  if (running_) return 0;
  running_ = true;
  runLoop_.post([this] {
    if (delegate_ && !terminating_) delegate_->applicationDidFinishLaunching();
  });
  runLoop_.run();
  return 0;
}

void SdlApplication::terminate() {
  if (terminating_) return;
  // Set first, so that a delegate calling terminate again returns at once.
  terminating_ = true;
  if (delegate_) delegate_->applicationWillTerminate();
  std::fflush(stdout);
  _exit(0);
}

int64_t SdlApplication::processIdentifier() const {
  return static_cast<int64_t>(getpid());
}

}  // namespace kavlo::output::sdl
