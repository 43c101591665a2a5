/*
 * Backs the platform interfaces with state that tests read and drive directly. Work and timer
 * ticks share one queue keyed by due time. runUntil takes entries off it, moves the fake clock to
 * their due times and runs them. Layers read that same clock to decide how far an opacity
 * animation has got, so advancing the run loop also advances animations. Created layers, windows
 * and display links belong to the caller, while raw pointers to them are kept for inspection. The
 * line input, byte output and run loop queue are locked because other threads may use them.
 */
#include "tests/output/fakes/fake_platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kavlo::output::testing {

// Solves the curve's x for the parameter by bisection, then evaluates y there. This works because
// x rises steadily with the parameter. For example, parameter 0.25 gives x of about 0.274 and y of
// about 0.156, so progress 0.274 eases to 0.156, while 0.5 stays 0.5.
double easeInEaseOut(double u) {
  if (u <= 0) return 0;
  if (u >= 1) return 1;
  auto bezier = [](double s, double p1, double p2) {
    const double r = 1 - s;
    return 3 * r * r * s * p1 + 3 * r * s * s * p2 + s * s * s;
  };
  double low = 0;
  double high = 1;
  for (int i = 0; i < 60; ++i) {
    const double mid = (low + high) / 2;
    (bezier(mid, 0.42, 0.58) < u ? low : high) = mid;
  }
  return bezier((low + high) / 2, 0, 1);
}

int64_t FakeHostClock::uptimeNanoseconds() const {
  return std::llround(now_ * 1e9);
}

// The sequence number breaks ties, so entries with equal due times run in the order they were
// queued. Timer ticks are left out of postCount_, so waitForPostCount sees posted work only.
void FakeRunLoop::schedule(double due, Entry entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!entry.timer) ++postCount_;
    queue_.emplace(std::make_pair(due, nextSequence_++), std::move(entry));
  }
  posted_.notify_all();
}

void FakeRunLoop::post(std::function<void()> work) {
  schedule(clock_.nowSeconds(), Entry{std::move(work), nullptr});
}

// A negative delay counts as zero, so the work never lands before the current time.
void FakeRunLoop::postAfter(double delaySeconds, std::function<void()> work) {
  schedule(clock_.nowSeconds() + std::max(delaySeconds, 0.0), Entry{std::move(work), nullptr});
}

namespace {
class FakeTimer : public Timer {
 public:
  explicit FakeTimer(std::shared_ptr<FakeRunLoop::TimerState> state) : state_(std::move(state)) {}
  // The queue still holds the shared state, so dropping the timer only marks it invalid. runUntil
  // discards the queued tick when its turn comes.
  ~FakeTimer() override { state_->valid = false; }
  void invalidate() override { state_->valid = false; }
  bool isValid() const override { return state_->valid; }

 private:
  std::shared_ptr<FakeRunLoop::TimerState> state_;
};
}  // namespace

std::unique_ptr<Timer> FakeRunLoop::scheduleRepeatingTimer(double intervalSeconds,
                                                           std::function<void()> tick) {
  auto state = std::make_shared<TimerState>();
  state->intervalSeconds = intervalSeconds;
  state->tick = std::move(tick);
  timers_.push_back(state);
  schedule(clock_.nowSeconds() + intervalSeconds, Entry{nullptr, state});
  return std::make_unique<FakeTimer>(state);
}

void FakeRunLoop::runUntil(double time) {
  while (!stopped_) {
    Entry entry;
    double due = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty() || queue_.begin()->first.first > time) break;
      due = queue_.begin()->first.first;
      // The entry is moved out and the lock released before it runs, because the work may itself
      // call post(), which takes the same mutex.
      entry = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
    }
    // Overdue work runs at the present time, since the clock must not go back.
    if (due > clock_.nowSeconds()) clock_.setNow(due);
    if (entry.timer) {
      if (!entry.timer->valid) continue;
      // The next tick is queued before this one runs and counts from the due time, so ticks do not
      // drift: an interval of 0.5 from 1000 gives 1000.5, 1001 and 1001.5. The interval must be
      // positive, or a valid timer would stay due and keep the loop going.
      schedule(due + entry.timer->intervalSeconds, Entry{nullptr, entry.timer});
      entry.timer->tick();
    } else {
      entry.work();
    }
  }
  // Time left after the last entry still passes, unless some work stopped the loop.
  if (!stopped_ && time > clock_.nowSeconds()) clock_.setNow(time);
}

bool FakeRunLoop::waitForPostCount(size_t count, double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before waiting, so posts made before this call count too. On timeout
  // the result is whether the count has been reached by then.
  return posted_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                          [&] { return postCount_ >= count; });
}

size_t FakeRunLoop::postCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return postCount_;
}

std::vector<double> FakeRunLoop::pendingDueTimes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<double> times;
  for (const auto& [key, entry] : queue_) {
    if (!entry.timer) times.push_back(key.first);
  }
  return times;
}

int FakeApplication::run() {
  if (delegate) delegate->applicationDidFinishLaunching();
  return 0;
}

void FakeApplication::terminate() {
  if (runLoop_.isStopped()) return;
  ++terminateRequests;
  // The loop stops before the delegate is told, so a terminate() call from within the delegate's
  // steps returns at once and those steps run once.
  runLoop_.stop();
  if (delegate) delegate->applicationWillTerminate();
}

// Layers link to each other by raw pointer, so both directions are cut here, whichever of parent
// or child is destroyed first.
FakeLayer::~FakeLayer() {
  if (superlayer) {
    auto& siblings = superlayer->sublayers;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
  for (FakeLayer* sublayer : sublayers) sublayer->superlayer = nullptr;
}

void FakeLayer::addSublayer(Layer& sublayer) {
  auto& fake = static_cast<FakeLayer&>(sublayer);
  // A layer has one parent at most. Adding it again to the same parent moves it to the end of the
  // list.
  if (fake.superlayer) {
    auto& siblings = fake.superlayer->sublayers;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), &fake), siblings.end());
  }
  fake.superlayer = this;
  sublayers.push_back(&fake);
}

void FakeLayer::setVideoContent(VideoFrameSource* source, ContentGravity contentGravity) {
  videoSource = source;
  gravity = contentGravity;
}

void FakeLayer::setOpacity(float opacity) {
  opacity_ = std::clamp(opacity, 0.0f, 1.0f);
}

std::optional<OpacityAnimation> FakeLayer::animation(const std::string& key) const {
  auto found = animations_.find(key);
  if (found == animations_.end()) return std::nullopt;
  const Running& running = found->second;
  // The end time is exclusive: an animation begun at 1000 for 0.5 seconds is gone at 1000.5. Its
  // entry stays in the map until it is removed or replaced.
  if (clock_.nowSeconds() >= running.beganAt + running.animation.durationSeconds) {
    return std::nullopt;
  }
  return running.animation;
}

std::optional<float> FakeLayer::presentationOpacity() const {
  if (!hasPresentation) return std::nullopt;
  for (const auto& [key, running] : animations_) {
    const double elapsed = clock_.nowSeconds() - running.beganAt;
    // Skipping ended animations also keeps a zero duration out of the division below. The first
    // one still running, in key order, decides the result.
    if (elapsed >= running.animation.durationSeconds) continue;
    const double eased = easeInEaseOut(elapsed / running.animation.durationSeconds);
    const OpacityAnimation& a = running.animation;
    return static_cast<float>(a.fromValue + (a.toValue - a.fromValue) * eased);
  }
  return opacity_;
}

void FakeLayer::addOpacityAnimation(const std::string& key, const OpacityAnimation& animation) {
  // Reusing a key restarts it from now. opacity_ is untouched, so presentationOpacity falls back
  // to it once the animation ends.
  animations_[key] = Running{animation, clock_.nowSeconds()};
  addedAnimations.emplace_back(key, animation);
}

void FakeLayer::removeAnimation(const std::string& key) {
  ++removeAnimationCalls;
  animations_.erase(key);
}

bool FakeLayer::hasAnimation(const std::string& key) const {
  return animation(key).has_value();
}

std::unique_ptr<Layer> FakeLayerFactory::createLayer() {
  auto layer = std::make_unique<FakeLayer>(clock_);
  created.push_back(layer.get());
  return layer;
}

void FakeDisplayLink::tick(double targetTimestamp) {
  if (!valid_) return;
  // Set before the action runs, so that the action reads this refresh's time from
  // targetTimestamp().
  target_ = targetTimestamp;
  action_();
}

FakeWindow::FakeWindow(const HostClock& clock, Screen windowScreen, WindowOptions windowOptions,
                       int64_t number)
    : screen(std::move(windowScreen)),
      options(std::move(windowOptions)),
      content(clock),
      number_(number) {
  content.setFrame(contentBounds());
  content.setBackgroundColor(Color::black());
}

Rect FakeWindow::contentBounds() const {
  // The origin is dropped: bounds are in the window's own coordinates.
  return Rect{0, 0, options.contentRect.width, options.contentRect.height};
}

std::unique_ptr<DisplayLink> FakeWindow::createDisplayLink(std::function<void()> action) {
  auto link = std::make_unique<FakeDisplayLink>(std::move(action));
  displayLinks.push_back(link.get());
  return link;
}

bool FakeWindow::pressKey(int keyCode) {
  return keyHandler != nullptr && keyHandler->keyDown(KeyEvent{keyCode});
}

std::unique_ptr<Window> FakeWindowSystem::createWindow(const Screen& screen,
                                                       const WindowOptions& options) {
  if (failCreation) return nullptr;
  // Numbers follow creation order: 0x400001, then 0x400002. A failed creation uses none up.
  auto window = std::make_unique<FakeWindow>(clock_, screen, options,
                                             static_cast<int64_t>(0x400001 + created.size()));
  created.push_back(window.get());
  return window;
}

std::optional<std::string> FakeLineInput::readLine() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  // Lines pushed before close() are still handed out; the end shows only once the queue is empty.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void FakeLineInput::pushLine(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
}

void FakeLineInput::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void FakeByteOutput::writeAll(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.emplace_back(bytes);
}

std::vector<std::string> FakeByteOutput::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<nlohmann::json> FakeByteOutput::events() const {
  std::vector<nlohmann::json> events;
  for (const std::string& write : writes()) {
    // Exceptions are turned off, so text that does not parse comes back as a discarded value.
    nlohmann::json value = nlohmann::json::parse(write, nullptr, false);
    events.push_back(value.is_discarded() ? nlohmann::json(write) : value);
  }
  return events;
}

}  // namespace kavlo::output::testing
