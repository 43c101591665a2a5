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

}  // namespace

std::optional<std::string> FdLineInput::readLine() {
  size_t searched = 0;  // bytes of buffer_ already known to hold no line feed
  while (true) {
    const size_t end = buffer_.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    searched = buffer_.size();
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line;
      line.swap(buffer_);
      return line;
    }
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
