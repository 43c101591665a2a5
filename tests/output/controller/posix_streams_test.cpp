// Standard input and output on real pipes: line framing across reads, and descriptors that the
// host left non-blocking.
#include "output/controller/posix_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kavlo::output {
namespace {

// Owns both descriptors of a pipe. An end that has been closed is marked -1, so closing it again,
// as the destructor does, cannot hit an unrelated descriptor that has since been given the same
// number.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void closeRead() { closeEnd(0); }
  void closeWrite() { closeEnd(1); }
  // On a blocking pipe, write waits until all bytes are in, even when they exceed the pipe's
  // capacity. Large texts must therefore be written from another thread while the test reads.
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the write end is closed.
  std::string readAll() {
    std::string text;
    char chunk[1024];
    ssize_t n;
    while ((n = ::read(fds_[0], chunk, sizeof chunk)) > 0) text.append(chunk, n);
    return text;
  }

 private:
  void closeEnd(int end) {
    if (fds_[end] >= 0) ::close(fds_[end]);
    fds_[end] = -1;
  }
  int fds_[2] = {-1, -1};
};

void makeNonBlocking(int fd) {
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// The long line is split between two writes with a pause, so the reader must keep an unfinished
// line across reads. Only the line feed is removed: the carriage return stays, an empty line comes
// back as an empty string, and the end of input completes a last line that has no line feed.
TEST(FdLineInput, SplitsLinesWhereverTheReadsEnd) {
  Pipe pipe;
  const std::string longLine = "{\"path\":\"" + std::string(10000, 'x') + "\"}";
  std::thread writer([&] {
    pipe.write("{\"type\":\"a\"}\r\n\n" + longLine.substr(0, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pipe.write(longLine.substr(3000) + "\nlast without line feed");
    pipe.closeWrite();
  });
  FdLineInput input(pipe.readEnd());
  std::vector<std::string> lines;
  while (std::optional<std::string> line = input.readLine()) lines.push_back(*line);
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"type\":\"a\"}\r", "", longLine,
                                             "last without line feed"}));
  EXPECT_EQ(input.readLine(), std::nullopt) << "the end stays the end";
}

// A read from an empty non-blocking pipe fails with EAGAIN, which is not the end of input. Taking
// it for the end would lose the command that arrives 50 ms later.
TEST(FdLineInput, ANonBlockingInputWithNothingYetIsWaitedForNotTheEnd) {
  Pipe pipe;
  makeNonBlocking(pipe.readEnd());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe.write("{\"type\":\"close\"}\n");
    pipe.closeWrite();
  });
  FdLineInput input(pipe.readEnd());
  EXPECT_EQ(input.readLine(), "{\"type\":\"close\"}");
  EXPECT_EQ(input.readLine(), std::nullopt);
  writer.join();
}

// Every line the input yields until its end.
std::vector<std::string> allLines(FdLineInput& input) {
  std::vector<std::string> lines;
  while (std::optional<std::string> line = input.readLine()) lines.push_back(*line);
  return lines;
}

// The empty string stands for the overlong line and keeps its place in the order. parseCommandLine
// refuses an empty line, so the host gets one error for it instead of silence or several errors
// for its pieces.
TEST(FdLineInput, AnOverlongLineComesBackOnceEmptyAndItsRestIsDropped) {
  // The bound is inclusive and leaves out the line feed, but a carriage return counts: the same
  // text followed by one is already a byte too long.
  const std::string atBound(kMaxInputLineBytes, 'a');
  const std::string overBound(kMaxInputLineBytes + 1, 'b');
  const std::string huge(5 * kMaxInputLineBytes + 123, 'c');
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"at the bound", atBound + "\n{}\n", {atBound, "{}"}},
      {"one byte over", overBound + "\n{}\n", {"", "{}"}},
      {"a carriage return counts", atBound + "\r\n{}\n", {"", "{}"}},
      {"many times over, then more lines",
       huge + "\n{\"type\":\"a\"}\r\n\nlast",
       {"", "{\"type\":\"a\"}\r", "", "last"}},
      {"the last line, without a line feed", "{}\n" + huge, {"{}", ""}},
      {"two in a row", huge + "\n" + huge + "\n{}\n", {"", "", "{}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    std::thread writer([&] {
      // Written in pieces that do not line up with the reader's reads or the bound.
      for (size_t at = 0; at < c.input.size(); at += 300007) pipe.write(c.input.substr(at, 300007));
      pipe.closeWrite();
    });
    FdLineInput input(pipe.readEnd());
    std::vector<std::string> lines = allLines(input);
    // Joined only after the input has been read to its end; before that, the writer may still be
    // blocked on a full pipe.
    writer.join();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // Compared inside EXPECT_TRUE so that a failure prints the size and not the whole text of a
      // huge line.
      EXPECT_TRUE(lines[i] == c.lines[i]) << "line " << i << " has " << lines[i].size() << " bytes";
    }
  }
}

TEST(FdLineInput, GivesTheMemoryOfALongLineBack) {
  Pipe pipe;
  std::thread writer([&] {
    // Fifty times the bound: a reader that collected the whole line before judging it would exceed
    // the capacity checked below. The line of y that follows is ten bytes under the bound and must
    // come back whole.
    pipe.write(std::string(50 * kMaxInputLineBytes, 'x'));
    pipe.write("\n" + std::string(kMaxInputLineBytes - 10, 'y') + "\n{}\n");
    pipe.closeWrite();
  });
  FdLineInput input(pipe.readEnd());
  EXPECT_EQ(input.readLine(), "");
  EXPECT_LE(input.bufferCapacity(), 64u * 1024) << "while the rest of the line is dropped";
  EXPECT_EQ(input.readLine()->size(), kMaxInputLineBytes - 10);
  EXPECT_EQ(input.readLine(), "{}");
  EXPECT_LE(input.bufferCapacity(), 64u * 1024) << "after a line near the bound";
  EXPECT_EQ(input.readLine(), std::nullopt);
  writer.join();
}

// The line of over 200000 bytes is far larger than the pipe, so writes stop part way or fail until
// the host reads. writeAll has to wait and go on from the byte it reached; the second line shows
// that nothing is lost or repeated in between.
TEST(FdByteOutput, ANonBlockingOutputThatIsFullStillGetsTheWholeLine) {
  Pipe pipe;
  ::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 4096);  // smallest pipe: the line cannot fit at once
  makeNonBlocking(pipe.writeEnd());
  const std::string line = "{\"event\":\"x\",\"text\":\"" + std::string(200000, 'y') + "\"}\n";
  std::string received;
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a host that reads late
    received = pipe.readAll();
  });
  FdByteOutput output(pipe.writeEnd());
  output.writeAll(line);
  output.writeAll("{\"event\":\"next\"}\n");
  // Must come before the join: readAll returns only once the write end is closed.
  pipe.closeWrite();
  host.join();
  EXPECT_EQ(received, line + "{\"event\":\"next\"}\n");
}

}  // namespace
}  // namespace kavlo::output
