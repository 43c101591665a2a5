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
  pipe.closeWrite();
  host.join();
  EXPECT_EQ(received, line + "{\"event\":\"next\"}\n");
}

}  // namespace
}  // namespace kavlo::output
