// The two byte streams the output helper talks over: standard input (commands, one JSON object a
// line) and standard output (events, one JSON object a line).
//
// The real ones wrap file descriptors 0 and 1; fakes in tests hold lines in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavlo::output {

// The longest input line kept: 1 MiB, line feed excluded (a carriage return before it counts).
inline constexpr size_t kMaxInputLineBytes = size_t{1} << 20;

class LineInput {
 public:
  virtual ~LineInput() = default;
  // The next line without its line feed (a carriage return before it is kept), blocking until a
  // whole line or the end of input arrives; none at the end of input (a last line without a line
  // feed is returned first) and after a read error. A line longer than kMaxInputLineBytes is not
  // kept: it comes back once, as soon as it is known to be too long, as an empty line (which is
  // never a command, so the reader answers it as a bad line), and its remaining bytes up to the
  // next line feed are read and dropped. Called from the command reader thread only.
  virtual std::optional<std::string> readLine() = 0;
};

class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  // Hands bytes to the output in one write (retrying partial writes until all are out or the output
  // fails). Not synchronised: callers serialise. Never reports failure (a closed output loses the
  // bytes). Blocks only as long as the descriptor does.
  virtual void writeAll(std::string_view bytes) = 0;
};

}  // namespace kavlo::output
