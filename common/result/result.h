// The one way a fallible call returns: either its value or an Error (a code and a message), never
// both. Result<void> is the form for calls that return nothing on success. Both are
// [[nodiscard]], so a caller cannot drop a failure without saying so.
//
//   Result<int64_t> id = store.putTrack(metadata, peaks);
//   if (!id) return fail(id.error());
//   use(*id);
//
// Error::code is the failing layer's own number where it has one (an errno, a negated PulseAudio
// or FFmpeg code, a SQLite result code), else kGeneric; the message is a sentence a user can read.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace kavlo {

struct Error {
  static constexpr int kGeneric = -1;
  int code = kGeneric;
  std::string message;
};

inline Error makeError(std::string message, int code = Error::kGeneric) {
  return Error{code, std::move(message)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return error_;
  }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace kavlo
