// A weak handle on an object that is not itself held by a shared pointer, for callbacks that run
// later on the main thread (observer callbacks, load completions) and must do nothing once the
// object is gone. The object holds an anchor as its LAST member, so the anchor goes first when the
// object is destroyed; callbacks capture weak() and call get() when they run.
//
// Main thread only: get() and the owner's destruction never run concurrently.
#pragma once

#include <memory>

namespace kavlo::output {

template <typename T>
class LifetimeAnchor {
 public:
  class Weak {
   public:
    Weak() = default;
    // The object, or null once it is gone.
    T* get() const {
      auto strong = handle_.lock();
      return strong ? *strong : nullptr;
    }

   private:
    friend class LifetimeAnchor;
    explicit Weak(std::weak_ptr<T*> handle) : handle_(std::move(handle)) {}
    std::weak_ptr<T*> handle_;
  };

  explicit LifetimeAnchor(T* self) : self_(std::make_shared<T*>(self)) {}
  LifetimeAnchor(const LifetimeAnchor&) = delete;
  LifetimeAnchor& operator=(const LifetimeAnchor&) = delete;

  Weak weak() const { return Weak(self_); }

 private:
  std::shared_ptr<T*> self_;
};

}  // namespace kavlo::output
