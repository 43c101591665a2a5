#include "output/controller/posix_streams.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kavlo::output {
namespace {

// A descriptor opened non-blocking (by whoever started the helper) answers "try again" instead of
// waiting; wait for it here, so that this is no end of input and no half-written line.
bool isTryAgain(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

void waitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

// Buffer capacity kept between lines; a long line's larger buffer is given back once it is out.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

void releaseBuffer(std::string& buffer) {
  std::string().swap(buffer);
}

}  // namespace

std::optional<std::string> FdLineInput::readLine() {
  if (discarding_ && !skipRestOfLongLine()) return std::nullopt;
  size_t searched = 0;  // bytes of buffer_ already known to hold no line feed
  while (true) {
    const size_t end = buffer_.find('\n', searched);
    if (end != std::string::npos) {
      if (end > kMaxInputLineBytes) {
        buffer_.erase(0, end + 1);
        return std::string();
      }
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (buffer_.capacity() > kKeptBufferCapacity && buffer_.size() < kKeptBufferCapacity / 2) {
        buffer_.shrink_to_fit();
      }
      return line;
    }
    searched = buffer_.size();
    if (buffer_.size() > kMaxInputLineBytes) {
      // Too long already: answered now, the rest is dropped on the next call.
      releaseBuffer(buffer_);
      discarding_ = true;
      return std::string();
    }
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line;
      line.swap(buffer_);
      return line;
    }
    readChunk();
  }
}

bool FdLineInput::skipRestOfLongLine() {
  while (!ended_) {
    readChunk();
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      buffer_.erase(0, end + 1);
      discarding_ = false;
      return true;
    }
    buffer_.clear();  // capacity stays at one chunk's size
  }
  discarding_ = false;
  return false;
}

void FdLineInput::readChunk() {
  char chunk[4096];
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n > 0) {
    buffer_.append(chunk, static_cast<size_t>(n));
  } else if (n < 0 && isTryAgain(errno)) {
    waitFor(fd_, POLLIN);
  } else if (n == 0 || errno != EINTR) {
    ended_ = true;
  }
}

void FdByteOutput::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && isTryAgain(errno)) {
      waitFor(fd_, POLLOUT);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace kavlo::output
