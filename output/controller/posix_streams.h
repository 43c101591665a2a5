// Standard input and standard output on their file descriptors, unbuffered by the program.
//
// Lines are read with read(2) into the reader's own buffer; every output line is handed to
// write(2) at once (retrying interrupted and partial writes), so each event reaches the host when
// it is emitted. A descriptor that the host left non-blocking is waited on (poll) when it has no
// data or no room, so that it neither ends the input early nor cuts an event line short.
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

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

class FdByteOutput : public ByteOutput {
 public:
  explicit FdByteOutput(int fd) : fd_(fd) {}
  void writeAll(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace kavlo::output
