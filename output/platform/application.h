// The application: launch notification, event loop and the termination request.
//
// The entry hands the application its delegate and runs it. The delegate hears exactly once that
// launching has finished (on the main thread, from inside run()) and exactly once that the
// application terminates. Termination is the only way the output helper ends: a request runs the
// delegate's termination steps on the main thread and then ends the process at once, with exit
// status 0, without waiting for (or racing) the command reader thread, which may still be blocked
// reading standard input.
#pragma once

#include <cstdint>

namespace kavlo::output {

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Launching has finished: the run loop is running. Main thread, once.
  virtual void applicationDidFinishLaunching() = 0;
  // The application is about to end (a termination request). Main thread, at most once; nothing
  // that the delegate posts from here runs.
  virtual void applicationWillTerminate() = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  // An accessory application: one window, no presence in the task bar or application switcher
  // where the platform allows. Main thread, before run(); never fails (ignored where unsupported).
  virtual void setActivationPolicyAccessory() = 0;
  // The delegate to notify; not owned, must outlive run(). Main thread, before run().
  virtual void setDelegate(ApplicationDelegate* delegate) = 0;
  // Runs the event loop on the calling thread, which becomes the main thread; calls
  // applicationDidFinishLaunching once the loop runs. Blocks for the life of the application: a
  // real backend ends the process from terminate() and never returns; a backend that returns
  // anyway returns 0. Call once.
  virtual int run() = 0;
  // Brings the application to the front, ignoring which other application is active. Main thread;
  // never blocks; a platform that refuses it is not an error.
  virtual void activateIgnoringOtherApps() = 0;
  // Requests termination: calls the delegate's applicationWillTerminate on the main thread, then
  // ends the process with exit status 0. Main thread. A real backend does not return from it; fakes
  // return after the delegate's steps, so callers do nothing after the call. A second request while
  // terminating is ignored.
  virtual void terminate() = 0;
  // The process id of this helper. Any thread; never fails.
  virtual int64_t processIdentifier() const = 0;
};

}  // namespace kavlo::output
