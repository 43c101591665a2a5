// Standard input and standard output on their file descriptors, unbuffered by the program.
//
// Lines are read with read(2) into the reader's own buffer; every output line is handed to
// write(2) at once (retrying interrupted and partial writes), so each event reaches the host when
// it is emitted. A descriptor that the host left non-blocking is waited on (poll) when it has no
// data or no room, so that it neither ends the input early nor cuts an event line short.
//
// The input buffer holds at most one line of kMaxInputLineBytes plus one read: a longer line is
// answered as an empty line and its rest is read and dropped up to its line feed, chunk by chunk,
// and the buffer's memory is given back after a long line.
#pragma once

#include <optional>
#include <string>

#include "output/platform/standard_streams.h"

namespace kavlo::output {

class FdLineInput : public LineInput {
 public:
  explicit FdLineInput(int fd) : fd_(fd) {}
  // Reader thread.
  std::optional<std::string> readLine() override;
  // The input buffer's allocated size, for tests of its bound.
  size_t bufferCapacity() const { return buffer_.capacity(); }

 private:
  // Reads the rest of an overlong line and drops it; false when the input ended first.
  bool skipRestOfLongLine();
  // One read(2) into buffer_; sets ended_ at the end of input or on a read error.
  void readChunk();

  int fd_;
  std::string buffer_;
  bool ended_ = false;
  bool discarding_ = false;  // an overlong line was answered; its rest is still to be dropped
};

class FdByteOutput : public ByteOutput {
 public:
  explicit FdByteOutput(int fd) : fd_(fd) {}
  void writeAll(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace kavlo::output
