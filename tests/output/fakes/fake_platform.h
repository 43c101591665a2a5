// Fakes of the output helper's window, layer, run-loop and display interfaces for logic tests.
//
// Time is virtual: a FakeHostClock that only the test moves. FakeRunLoop runs posted work, delayed
// work and timer ticks in due-time order (FIFO among equals) while the test advances the clock;
// nothing runs by itself. Display links tick when the test calls tick(). The test's thread plays
// the main thread; post() may also be called from other threads (the command reader).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/common/event_sink.h"
#include "output/platform/platform.h"
#include "output/platform/standard_streams.h"

namespace kavlo::output::testing {

// The eased progress (0 to 1) of the cubic Bezier (0.42, 0), (0.58, 1) at linear progress u.
double easeInEaseOut(double u);

class FakeHostClock : public HostClock {
 public:
  double nowSeconds() const override { return now_; }
  int64_t uptimeNanoseconds() const override;
  void setNow(double seconds) { now_ = seconds; }
  void advance(double seconds) { now_ += seconds; }

 private:
  double now_ = 1000.0;
};

class FakeRunLoop : public RunLoop {
 public:
  explicit FakeRunLoop(FakeHostClock& clock) : clock_(clock) {}

  void post(std::function<void()> work) override;
  void postAfter(double delaySeconds, std::function<void()> work) override;
  std::unique_ptr<Timer> scheduleRepeatingTimer(double intervalSeconds,
                                                std::function<void()> tick) override;

  // Runs everything due at the current time, including work that running work posts for now.
  void runDueWork() { runUntil(clock_.nowSeconds()); }
  // Moves the clock forward to time, running each item and tick at its own due time, in order.
  void runUntil(double time);
  void runFor(double seconds) { runUntil(clock_.nowSeconds() + seconds); }
  // After stop() nothing runs any more (the process has ended).
  void stop() { stopped_ = true; }
  bool isStopped() const { return stopped_; }
  // Waits (real time, up to timeoutSeconds) until at least count items have been posted in total;
  // for work posted from another thread.
  bool waitForPostCount(size_t count, double timeoutSeconds);
  size_t postCount() const;
  // Due times of work not yet run (timers excluded).
  std::vector<double> pendingDueTimes() const;

  struct TimerState {
    double intervalSeconds = 0;
    std::function<void()> tick;
    bool valid = true;
  };
  // Every timer ever scheduled, in order.
  const std::vector<std::shared_ptr<TimerState>>& timers() const { return timers_; }

 private:
  struct Entry {
    std::function<void()> work;
    std::shared_ptr<TimerState> timer;  // set for a timer tick
  };
  void schedule(double due, Entry entry);

  FakeHostClock& clock_;
  mutable std::mutex mutex_;  // guards queue_, nextSequence_ and postCount_
  std::condition_variable posted_;
  std::map<std::pair<double, uint64_t>, Entry> queue_;
  uint64_t nextSequence_ = 0;
  size_t postCount_ = 0;
  std::vector<std::shared_ptr<TimerState>> timers_;
  bool stopped_ = false;
};

class FakeApplication : public Application {
 public:
  explicit FakeApplication(FakeRunLoop& runLoop) : runLoop_(runLoop) {}
  void setActivationPolicyAccessory() override { accessoryPolicy = true; }
  void setDelegate(ApplicationDelegate* d) override { delegate = d; }
  // Finishes launching and returns (the test then drives the run loop).
  int run() override;
  void activateIgnoringOtherApps() override { ++activations; }
  // Runs the delegate's termination steps, then stops the run loop as the process end would.
  void terminate() override;
  int64_t processIdentifier() const override { return pid; }

  ApplicationDelegate* delegate = nullptr;
  bool accessoryPolicy = false;
  int activations = 0;
  int terminateRequests = 0;  // requests that ran the termination steps
  int64_t pid = 4242;

 private:
  FakeRunLoop& runLoop_;
};

class FakeScreens : public Screens {
 public:
  std::vector<Screen> screens() override { return list; }
  std::optional<Screen> mainScreen() override { return main; }
  std::vector<Screen> list;
  std::optional<Screen> main;
};

class FakeLayer : public Layer {
 public:
  explicit FakeLayer(const HostClock& clock) : clock_(clock) {}
  ~FakeLayer() override;

  void setFrame(const Rect& frame) override { frame_ = frame; }
  Rect frame() const override { return frame_; }
  void setAutoresizingMask(unsigned mask) override { autoresizingMask = mask; }
  void addSublayer(Layer& sublayer) override;
  void setBackgroundColor(std::optional<Color> color) override { backgroundColor = color; }
  void setVideoContent(VideoFrameSource* source, ContentGravity gravity) override;
  float opacity() const override { return opacity_; }
  void setOpacity(float opacity) override;
  std::optional<float> presentationOpacity() const override;
  void addOpacityAnimation(const std::string& key, const OpacityAnimation& animation) override;
  void removeAnimation(const std::string& key) override;
  bool hasAnimation(const std::string& key) const override;

  // The running animation under key, if it has not ended at the clock's time.
  std::optional<OpacityAnimation> animation(const std::string& key) const;

  std::vector<FakeLayer*> sublayers;
  FakeLayer* superlayer = nullptr;
  unsigned autoresizingMask = 0;
  std::optional<Color> backgroundColor;
  VideoFrameSource* videoSource = nullptr;
  std::optional<ContentGravity> gravity;
  bool hasPresentation = true;  // false: presentationOpacity() answers none
  std::vector<std::pair<std::string, OpacityAnimation>> addedAnimations;  // in order
  int removeAnimationCalls = 0;

 private:
  struct Running {
    OpacityAnimation animation;
    double beganAt = 0;
  };
  const HostClock& clock_;
  Rect frame_;
  float opacity_ = 1;
  std::map<std::string, Running> animations_;
};

class FakeLayerFactory : public LayerFactory {
 public:
  explicit FakeLayerFactory(const HostClock& clock) : clock_(clock) {}
  std::unique_ptr<Layer> createLayer() override;
  std::vector<FakeLayer*> created;  // in creation order; valid while their owners keep them

 private:
  const HostClock& clock_;
};

class FakeDisplayLink : public DisplayLink {
 public:
  explicit FakeDisplayLink(std::function<void()> action) : action_(std::move(action)) {}
  void setPreferredFrameRateRange(FrameRateRange range) override { preferredRange = range; }
  double targetTimestamp() const override { return target_; }
  void invalidate() override { valid_ = false; }
  bool isValid() const override { return valid_; }
  // One refresh whose picture will be shown at targetTimestamp; nothing once invalidated.
  void tick(double targetTimestamp);

  std::optional<FrameRateRange> preferredRange;

 private:
  std::function<void()> action_;
  double target_ = 0;
  bool valid_ = true;
};

class FakeWindow : public Window {
 public:
  FakeWindow(const HostClock& clock, Screen screen, WindowOptions options, int64_t number);
  Layer& contentLayer() override { return content; }
  Rect contentBounds() const override;
  void setKeyHandler(WindowKeyHandler* handler) override { keyHandler = handler; }
  void makeKeyAndOrderFront() override { ++keyAndFrontOrders; }
  void orderFrontRegardless() override { ++frontRegardlessOrders; }
  int64_t windowNumber() const override { return number_; }
  std::unique_ptr<DisplayLink> createDisplayLink(std::function<void()> action) override;

  // A key press as the window system delivers it; false when nobody handled it.
  bool pressKey(int keyCode);

  Screen screen;
  WindowOptions options;
  FakeLayer content;
  WindowKeyHandler* keyHandler = nullptr;
  int keyAndFrontOrders = 0;
  int frontRegardlessOrders = 0;
  std::vector<FakeDisplayLink*> displayLinks;  // valid while their owners keep them

 private:
  int64_t number_;
};

class FakeWindowSystem : public WindowSystem {
 public:
  explicit FakeWindowSystem(const HostClock& clock) : clock_(clock) {}
  std::unique_ptr<Window> createWindow(const Screen& screen, const WindowOptions& options) override;
  bool failCreation = false;
  std::vector<FakeWindow*> created;  // valid while their owners keep them

 private:
  const HostClock& clock_;
};

// Standard input as lines the test pushes; readLine blocks until a line or close().
class FakeLineInput : public LineInput {
 public:
  std::optional<std::string> readLine() override;
  void pushLine(std::string line);
  void close();

 private:
  std::mutex mutex_;  // guards lines_ and closed_
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// Standard output that keeps every write.
class FakeByteOutput : public ByteOutput {
 public:
  void writeAll(std::string_view bytes) override;
  std::vector<std::string> writes() const;
  // Every write parsed as JSON (a write that is not JSON becomes a JSON string of its text).
  std::vector<nlohmann::json> events() const;

 private:
  mutable std::mutex mutex_;  // guards writes_
  std::vector<std::string> writes_;
};

// The whole fake platform, wired together.
struct FakePlatform {
  FakeHostClock clock;
  FakeRunLoop runLoop{clock};
  FakeApplication application{runLoop};
  FakeScreens screens;
  FakeWindowSystem windowSystem{clock};
  FakeLayerFactory layerFactory{clock};

  Platform platform() {
    return Platform{&application, &runLoop, &clock, &screens, &windowSystem, &layerFactory};
  }
};

}  // namespace kavlo::output::testing
